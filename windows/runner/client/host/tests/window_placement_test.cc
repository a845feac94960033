#include "windows/runner/client/host/window_placement.h"

#include <gtest/gtest.h>

namespace kivovpn::client {
namespace {

constexpr WindowSize kMainWindow{1080, 680};

TEST(WindowPlacement, CentresAndShrinksToTheWorkArea) {
  struct Case {
    WindowRect work_area;
    int dpi;
    WindowRect expected;
  };
  const Case cases[] = {
      // Fits: kept at its size and centred.
      {{0, 0, 1366, 728}, 96, {143, 24, 143 + 1080, 24 + 680}},
      // Too small: margins of 16 pixels, 992x568.
      {{0, 0, 1024, 600}, 96, {16, 16, 16 + 992, 16 + 568}},
      // 144 DPI: scaled to 1620x1020, the height cut to 1040 - 2 * 24.
      {{0, 0, 1920, 1040}, 144, {150, 24, 150 + 1620, 24 + 992}},
      // A work area that does not start at 0 (a second monitor, a panel on the left).
      {{1920, 40, 1920 + 1366, 40 + 728}, 96, {1920 + 143, 40 + 24, 1920 + 143 + 1080, 40 + 24 + 680}},
      // A tiny work area: margins of a quarter, and never below one pixel.
      {{0, 0, 40, 1}, 96, {10, 0, 30, 1}},
      {{0, 0, 0, 0}, 96, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CenterInWorkArea(kMainWindow, c.work_area, c.dpi), c.expected)
        << c.work_area.Width() << "x" << c.work_area.Height() << " at " << c.dpi;
  }
}

TEST(WindowPlacement, ScalesFromTheOriginWithoutAWorkArea) {
  EXPECT_EQ(ScaleFromOrigin({10, 10}, kMainWindow, 96), (WindowRect{10, 10, 1090, 690}));
  EXPECT_EQ(ScaleFromOrigin({10, 10}, kMainWindow, 120), (WindowRect{12, 12, 1362, 862}));
}

TEST(WindowPlacement, FitsIntoTheWorkArea) {
  const WindowRect work{0, 0, 1366, 728};
  struct Case {
    WindowRect window;
    std::optional<WindowRect> expected;
  };
  const Case cases[] = {
      {{100, 20, 1180, 700}, std::nullopt},                     // inside: unchanged
      {{400, 20, 1480, 700}, WindowRect{286, 20, 1366, 700}},   // past the right edge
      {{-50, -10, 1030, 670}, WindowRect{0, 0, 1080, 680}},     // before the left and top
      {{0, 0, 2000, 900}, WindowRect{0, 0, 1366, 728}},         // larger than the work area
      {{100, 100, 100, 200}, std::nullopt},                     // an empty window
  };
  for (const Case& c : cases) EXPECT_EQ(FitIntoWorkArea(c.window, work), c.expected);
  EXPECT_EQ(FitIntoWorkArea({0, 0, 10, 10}, WindowRect{}), std::nullopt);
}

TEST(WindowPlacement, MinimumSizeFollowsTheDpiAndTheWorkArea) {
  const WindowRect large{0, 0, 3840, 2160};
  EXPECT_EQ(MinimumWindowSize(96, {}, large), (WindowSize{640, 360}));
  EXPECT_EQ(MinimumWindowSize(144, {}, large), (WindowSize{960, 540}));
  EXPECT_EQ(MinimumWindowSize(0, {}, large), (WindowSize{640, 360}));
  EXPECT_EQ(MinimumWindowSize(96, {16, 39}, large), (WindowSize{656, 399}));
  EXPECT_EQ(MinimumWindowSize(96, {}, WindowRect{0, 0, 600, 300}), (WindowSize{600, 300}));
}

TEST(WindowPlacement, MulDivRoundsAndDpiComesFromTheRatio) {
  EXPECT_EQ(MulDiv(16, 144, 96), 24);
  EXPECT_EQ(MulDiv(3, 1, 2), 2);
  EXPECT_EQ(MulDiv(-3, 1, 2), -2);
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
  EXPECT_EQ(MulDiv(1 << 30, 8, 1), -1);
  EXPECT_EQ(DpiFromDevicePixelRatio(1.0), 96);
  EXPECT_EQ(DpiFromDevicePixelRatio(1.5), 144);
  EXPECT_EQ(DpiFromDevicePixelRatio(1.25), 120);
  EXPECT_EQ(DpiFromDevicePixelRatio(0.0), 96);
}

}  // namespace
}  // namespace kivovpn::client
