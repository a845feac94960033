// The main window's icon: its sizes for a DPI, and what a missing source image gives.
#include "windows/runner/client/host/window_icons.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <algorithm>
#include <vector>

#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/platform/core/module_path.h"

namespace kivovpn::client {
namespace {

std::vector<int> Widths(const QIcon& icon) {
  std::vector<int> widths;
  for (const QSize& size : icon.availableSizes()) widths.push_back(size.width());
  std::sort(widths.begin(), widths.end());
  return widths;
}

TEST(WindowIcons, BigAndSmallSizesFollowTheDpi) {
  if (!engine::testing::RequireTestApplication()) return;
  const struct {
    int dpi;
    int big;
    int small;
  } cases[] = {{96, 32, 16}, {120, 40, 20}, {144, 48, 24}, {168, 56, 28}, {192, 64, 32}};
  QImage source(256, 256, QImage::Format_ARGB32);
  source.fill(Qt::blue);
  for (const auto& c : cases) {
    const WindowIconSizes sizes = IconSizesForDpi(c.dpi);
    EXPECT_EQ(sizes.big, c.big) << c.dpi;
    EXPECT_EQ(sizes.small, c.small) << c.dpi;
    EXPECT_EQ(Widths(MakeWindowIcon(source, c.dpi)), (std::vector<int>{c.small, c.big})) << c.dpi;
  }
}

TEST(WindowIcons, NoSourceImageGivesNoIcon) {
  if (!engine::testing::RequireTestApplication()) return;
  EXPECT_TRUE(MakeWindowIcon(QImage(), 96).isNull());
  // This test program carries no icon resource, and a missing file none either.
  const auto self = platform::TryGetModulePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(LoadProgramIconImage(*self).isNull());
  EXPECT_TRUE(LoadProgramIconImage(self->parent_path() / "no-such-program").isNull());
}

}  // namespace
}  // namespace kivovpn::client
