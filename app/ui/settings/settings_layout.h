// The settings page's layout rules: which form the category navigation takes for the page's width
// and text size, and when a segmented selector fits on one row.
#pragma once

#include <span>

namespace kivovpn::app::ui {

enum class SettingsNavigationForm {
  kWide,      // a column of chips beside the content
  kChips,     // a wrapping row of chips above the content
  kDropDown,  // a drop-down field above the content
};

// `scaled_font_size`: the pixel size a 14-point font renders at with the user's text scale.
SettingsNavigationForm NavigationFormOf(double width, double scaled_font_size);

// A segment's width: its label measured on one line in the label style, plus its icon's room.
double SegmentWidth(double label_width, bool has_icon);

// The segments sit side by side, stretched, when each can have the widest one's width; else they
// stack at their own width.
bool SegmentsSideBySide(double available_width, std::span<const double> segment_widths);

}  // namespace kivovpn::app::ui
