/*
 * Draws the emblem through PaintEmblem at whatever size the item has, in the stored colour.
 */
#include "app/ui/paint/kivo_emblem.h"

#include <QPainter>

#include "app/ui/paint/emblem_painting.h"

namespace kivovpn::app::ui {

KivoEmblem::KivoEmblem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(32, 36);
}

void KivoEmblem::setColor(const QColor& color) {
  // An equal colour emits no signal either, so mutual bindings settle.
  if (color == color_) return;
  color_ = color;
  update();
  emit colorChanged();
}

void KivoEmblem::paint(QPainter* painter) {
  PaintEmblem(*painter, QRectF(0, 0, width(), height()), color_);
}

}  // namespace kivovpn::app::ui
