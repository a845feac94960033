/*
 * Places rings, nodes and marks from the box's width and height, with the origin moved to its top
 * left corner, while radii, arms and pen widths stay fixed at any size. Later shapes cover earlier
 * ones, so each node is built from the back: spoke, filled disc, outline, dot.
 */
#include "app/ui/paint/tunnel_network_painting.h"

#include <QPainter>
#include <QPen>
#include <QPointF>

namespace kivovpn::app::ui {
namespace {

// Light lines on the dark tile that sits over the drawing.
QColor Light(double opacity) {
  QColor colour = QColor::fromRgba(0xFFF3EFE6);
  colour.setAlphaF(opacity);
  return colour;
}

constexpr double kRingShrink = 25;
constexpr double kNodeRadius = 9;
constexpr double kDotRadius = 3;
constexpr double kDotOpacity = 0.78;
constexpr double kPlusArm = 4;
constexpr QRgb kNodeFill = 0xFF17242C;
// Where the nodes sit, as fractions of the box.
constexpr QPointF kNodes[] = {{0.12, 0.27}, {0.84, 0.18}, {0.91, 0.69}, {0.19, 0.83}};

}  // namespace

void PaintTunnelNetwork(QPainter& painter, const QRectF& box, const QColor& accent) {
  if (box.isEmpty()) return;
  const double w = box.width();
  const double h = box.height();
  const QPointF centre(w / 2, h / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());

  const QPen faint(Light(0.11), 1, Qt::SolidLine, Qt::FlatCap);
  painter.setPen(faint);
  painter.setBrush(Qt::NoBrush);
  QRectF ring(0, 0, 0.89 * w, 0.86 * h);
  ring.moveCenter(centre);
  painter.drawEllipse(ring);
  // The inset takes 50 off each dimension: a 200 x 100 box gives rings of 178 x 86 and 128 x 36,
  // while a height of 50 leaves 43 - 50 = -7 and no inner ring.
  const QRectF inner = ring.adjusted(kRingShrink, kRingShrink, -kRingShrink, -kRingShrink);
  if (inner.isValid()) painter.drawEllipse(inner);

  QColor dot = accent;
  // Scales the accent's own alpha: 0.5 gives dots at 0.39.
  dot.setAlphaF(accent.alphaF() * kDotOpacity);
  for (QPointF node : kNodes) {
    const QPointF at(node.x() * w, node.y() * h);
    painter.setPen(faint);
    painter.drawLine(at, centre);
    painter.setPen(Qt::NoPen);
    // The opaque fill hides the spoke's end inside the node.
    painter.setBrush(QColor::fromRgba(kNodeFill));
    painter.drawEllipse(at, kNodeRadius, kNodeRadius);
    painter.setPen(faint);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(at, kNodeRadius, kNodeRadius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(at, kDotRadius, kDotRadius);
  }

  painter.setPen(QPen(Light(0.20), 1, Qt::SolidLine, Qt::FlatCap));
  // Each mark reaches from 4 to 12 units off its edge.
  for (QPointF mark : {QPointF(w / 2, 8), QPointF(w / 2, h - 8)}) {
    painter.drawLine(mark - QPointF(kPlusArm, 0), mark + QPointF(kPlusArm, 0));
    painter.drawLine(mark - QPointF(0, kPlusArm), mark + QPointF(0, kPlusArm));
  }
  painter.restore();
}

}  // namespace kivovpn::app::ui
