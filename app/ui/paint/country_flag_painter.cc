/*
 * Keeps the code in FlagCode's form and paints from it; isoCode and drawn are worked out from that
 * stored code at every read.
 */
#include "app/ui/paint/country_flag_painter.h"

#include <QPainter>
#include <utility>

#include "app/ui/paint/flag_painting.h"

namespace kivovpn::app::ui {

CountryFlagPainter::CountryFlagPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void CountryFlagPainter::setCode(const QString& code) {
  QString normal = FlagCode(code);
  // Setting " fr " after "FR" ends here, without repaint or signal.
  if (normal == code_) return;
  // Stored before the signal, so a handler reads the new values.
  code_ = std::move(normal);
  update();
  emit codeChanged();
}

bool CountryFlagPainter::isoCode() const { return IsIsoCountryCode(code_); }

bool CountryFlagPainter::drawn() const { return HasDrawnFlag(code_); }

void CountryFlagPainter::paint(QPainter* painter) {
  PaintFlag(*painter, QRectF(0, 0, width(), height()), code_);
}

}  // namespace kivovpn::app::ui
