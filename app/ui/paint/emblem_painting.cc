/*
 * Builds the emblem as a single path in design units and fills it at the size a box allows. The
 * path is the shield with a triangle and a small diamond cut out and the network figure added.
 * EmblemPath builds it at the first call and keeps it, so painting only works out a scale and an
 * offset.
 */
#include "app/ui/paint/emblem_painting.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPolygonF>
#include <algorithm>

namespace kivovpn::app::ui {
namespace {

// The shield's bounds as left, top, width and height: 13 + 74 = 87 and 5 + 91 = 96. A change to
// Shield's outline has to be matched here, or the emblem is no longer centred.
constexpr QRectF kDesignBox(13, 5, 74, 91);
// What the box keeps free around the emblem, over both sides together.
constexpr double kMargin = 4;

QPainterPath Shield() {
  QPainterPath shield;
  shield.moveTo(13, 14);
  shield.quadTo(13, 5, 22, 5);
  shield.lineTo(78, 5);
  shield.quadTo(87, 5, 87, 14);
  shield.lineTo(87, 50);
  shield.cubicTo(87, 72, 70, 88, 50, 96);
  shield.cubicTo(30, 88, 13, 72, 13, 50);
  shield.closeSubpath();
  return shield;
}

QPainterPath Polygon(std::initializer_list<QPointF> points) {
  QPainterPath path;
  path.addPolygon(QPolygonF(points));
  path.closeSubpath();
  return path;
}

// A node with a stem below it and two branches up to smaller nodes: the network the shield
// guards, sitting in the triangle's opening.
QPainterPath Network() {
  const QPointF junction(50, 48);
  QPainterPath lines;
  lines.moveTo(junction);
  lines.lineTo(50, 66);
  lines.moveTo(junction);
  lines.lineTo(39, 33);
  lines.moveTo(junction);
  lines.lineTo(61, 33);
  QPainterPathStroker stroker;
  stroker.setWidth(4.5);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  QPainterPath figure = stroker.createStroke(lines);
  figure.addEllipse(junction, 5, 5);
  figure.addEllipse(QPointF(39, 33), 4, 4);
  figure.addEllipse(QPointF(61, 33), 4, 4);
  // The strokes and circles overlap; an odd-even fill would leave holes there. Simplifying then
  // merges them into one outline.
  figure.setFillRule(Qt::WindingFill);
  return figure.simplified();
}

QPainterPath BuildEmblem() {
  const QPainterPath opening = Polygon({{24, 22}, {76, 22}, {50, 84}});
  const QPainterPath crest = Polygon({{50, 10}, {54.5, 14.5}, {50, 19}, {45.5, 14.5}});
  // The network is added last, because cutting the opening after it would remove it again.
  return Shield().subtracted(opening).subtracted(crest).united(Network());
}

}  // namespace

const QPainterPath& EmblemPath() {
  static const QPainterPath path = BuildEmblem();
  return path;
}

void PaintEmblem(QPainter& painter, const QRectF& box, const QColor& colour) {
  // The tighter side decides: a box of 41 × 95 gives 37 / 74 = 0.5 and 91 / 91 = 1, so the scale
  // is 0.5.
  const double scale = std::min(std::max(0.0, (box.width() - kMargin) / kDesignBox.width()),
                                std::max(0.0, (box.height() - kMargin) / kDesignBox.height()));
  if (scale <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The path starts at (13, 5), not at zero, so that offset is taken back, scaled. A box of 78 ×
  // 95 at the origin has scale 1 and moves by (-11, -3), which puts the shield's corner at (2, 2).
  painter.translate(
      box.left() + (box.width() - kDesignBox.width() * scale) / 2 - kDesignBox.left() * scale,
      box.top() + (box.height() - kDesignBox.height() * scale) / 2 - kDesignBox.top() * scale);
  painter.scale(scale, scale);
  painter.fillPath(EmblemPath(), colour);
  painter.restore();
}

}  // namespace kivovpn::app::ui
