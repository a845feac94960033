#include "app/ui/paint/tunnel_network_painting.h"

#include <gtest/gtest.h>

#include <QPainter>

#include "app/ui/paint/testing/painting_test_support.h"

namespace kivovpn::app::ui {
namespace {

using testing::BlankImage;
using testing::Blend;
using testing::Describe;
using testing::Near;

constexpr QRgb kNodeFill = 0xFF17242C;

TEST(TunnelNetworkPainting, NodesAreDarkDiscsWithTheAccentDotAt78Percent) {
  // The palette's accent, and another to show the dots take the one given.
  for (const QRgb accent : {0xFFF4C95Du, 0xFF2196F3u}) {
    QImage image = BlankImage(300, 200);
    {
      QPainter painter(&image);
      PaintTunnelNetwork(painter, QRectF(0, 0, 300, 200), QColor::fromRgba(accent));
    }
    const QPoint nodes[] = {{36, 54}, {252, 36}, {273, 138}, {57, 166}};
    for (const QPoint node : nodes) {
      const QColor dot = image.pixelColor(node);
      EXPECT_TRUE(Near(dot, Blend(kNodeFill, accent, 0.78)))
          << node.x() << ", " << node.y() << ": " << Describe(dot);
      // Between the dot (radius 3) and the ring (radius 9) the disc shows.
      const QColor disc = image.pixelColor(node + QPoint(0, 6));
      EXPECT_TRUE(Near(disc, QColor::fromRgba(kNodeFill))) << Describe(disc);
    }
    // Between the two rings and away from the wires, nothing is drawn.
    EXPECT_EQ(image.pixelColor(150, 30).alpha(), 0);
  }
}

TEST(TunnelNetworkPainting, StaysInItsBox) {
  QImage image = BlankImage(400, 300);
  const QRect box(50, 40, 300, 200);
  {
    QPainter painter(&image);
    PaintTunnelNetwork(painter, box, QColor::fromRgba(0xFFF4C95D));
  }
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (box.contains(x, y)) continue;
      ASSERT_EQ(image.pixelColor(x, y).alpha(), 0) << x << ", " << y;
    }
  }
  EXPECT_TRUE(
      Near(image.pixelColor(box.topLeft() + QPoint(36, 54 + 6)), QColor::fromRgba(kNodeFill)));
}

}  // namespace
}  // namespace kivovpn::app::ui
