/*
 * Compares widths and the text size with fixed limits; no state is kept between calls.
 */
#include "app/ui/settings/settings_layout.h"

#include <algorithm>

namespace kivovpn::app::ui {
namespace {

constexpr double kWideFromWidth = 960;
constexpr double kDropDownUnderWidth = 620;
// Above this the chips' labels no longer fit a 208-wide column or a row.
constexpr double kLargestFontForChips = 18;
constexpr double kSegmentPadding = 40;
constexpr double kSegmentIconRoom = 32;

}  // namespace

SettingsNavigationForm NavigationFormOf(double width, double scaled_font_size) {
  // Tested before the wide form, so large text wins over a wide page: 1000 wide gives kWide at 18
  // and kDropDown at 18.06.
  if (width < kDropDownUnderWidth || scaled_font_size > kLargestFontForChips) {
    return SettingsNavigationForm::kDropDown;
  }
  if (width >= kWideFromWidth) return SettingsNavigationForm::kWide;
  return SettingsNavigationForm::kChips;
}

double SegmentWidth(double label_width, bool has_icon) {
  return label_width + (has_icon ? kSegmentIconRoom : 0) + kSegmentPadding;
}

bool SegmentsSideBySide(double available_width, std::span<const double> segment_widths) {
  if (segment_widths.empty()) return true;
  // The empty case has to return first, as max_element would give an end iterator that must not be
  // read. For {90, 100, 80} the least width is 3 × 100 = 300.
  const double widest = *std::max_element(segment_widths.begin(), segment_widths.end());
  return available_width >= static_cast<double>(segment_widths.size()) * widest;
}

}  // namespace kivovpn::app::ui
