// The settings page's layout rules at their edges.
#include "app/ui/settings/settings_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivovpn::app::ui {
namespace {

using F = SettingsNavigationForm;

TEST(SettingsNavigationForm, ByWidthAndScaledTextSize) {
  struct Case {
    double width;
    double scale;
    F form;
  };
  constexpr Case kCases[] = {
      {960, 1, F::kWide},       {959, 1, F::kChips},       {620, 1, F::kChips},
      {619, 1, F::kDropDown},   {1000, 1.2857, F::kWide},  {1000, 1.29, F::kDropDown},
      {700, 1.2857, F::kChips}, {700, 1.29, F::kDropDown}, {2000, 2, F::kDropDown},
      {0, 1, F::kDropDown},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NavigationFormOf(c.width, 14 * c.scale), c.form) << c.width << " at " << c.scale;
  }
}

// 50 + 32 + 40 = 122 with an icon and 50 + 40 = 90 without; an empty label still takes the
// padding.
TEST(SettingsSegments, ALabelWithItsIconAndPadding) {
  EXPECT_DOUBLE_EQ(SegmentWidth(50, true), 122);
  EXPECT_DOUBLE_EQ(SegmentWidth(50, false), 90);
  EXPECT_DOUBLE_EQ(SegmentWidth(0, false), 40);
}

// The first widths add up to 270, yet 299.5 is too narrow, since each segment must get the widest
// one's 100. With no segments even a width of 0 will do.
TEST(SettingsSegments, SideBySideWhenEveryOneGetsTheWidestWidth) {
  struct Case {
    double available;
    std::vector<double> widths;
    bool side_by_side;
  };
  const Case kCases[] = {
      {300, {90, 100, 80}, true},
      {299.5, {90, 100, 80}, false},
      {240, {80, 80, 80}, true},
      {239, {80, 80, 80}, false},
      {0, {}, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SegmentsSideBySide(c.available, c.widths), c.side_by_side) << c.available;
  }
}

}  // namespace
}  // namespace kivovpn::app::ui
