/*
 * Hands the stored accent and the item's current size to PaintTunnelNetwork on each repaint.
 */
#include "app/ui/paint/tunnel_network_painter.h"

#include <QPainter>

#include "app/ui/paint/tunnel_network_painting.h"

namespace kivovpn::app::ui {

TunnelNetworkPainter::TunnelNetworkPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void TunnelNetworkPainter::setAccent(const QColor& accent) {
  if (accent == accent_) return;
  accent_ = accent;
  // Only schedules paint(), which reads accent_ later, so the new value must be stored first.
  update();
  emit accentChanged();
}

void TunnelNetworkPainter::paint(QPainter* painter) {
  PaintTunnelNetwork(*painter, QRectF(0, 0, width(), height()), accent_);
}

}  // namespace kivovpn::app::ui
