/*
 * Stores a style's font and line height, emitting changed only when either differs.
 */
#include "app/ui/text_style.h"

namespace kivovpn::app::ui {

void TextStyle::Set(const QFont& font, double line_height) {
  if (font == font_ && line_height == line_height_) return;
  font_ = font;
  line_height_ = line_height;
  emit changed();
}

}  // namespace kivovpn::app::ui
