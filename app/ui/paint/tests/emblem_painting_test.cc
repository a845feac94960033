#include "app/ui/paint/emblem_painting.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>

#include "app/ui/paint/testing/painting_test_support.h"

namespace kivovpn::app::ui {
namespace {

using testing::BlankImage;
using testing::Describe;
using testing::Near;

constexpr QRgb kColour = 0xFF3A7BD5;

QImage Paint(int width, int height, const QRectF& box) {
  QImage image = BlankImage(width, height);
  QPainter painter(&image);
  PaintEmblem(painter, box, QColor::fromRgba(kColour));
  return image;
}

// The pixels with any ink.
QRect Inked(const QImage& image) {
  QRect inked;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y).alpha() > 0) inked |= QRect(x, y, 1, 1);
    }
  }
  return inked;
}

TEST(EmblemPainting, ItsDesignSpansItsBoxExactly) {
  const QRectF bounds = EmblemPath().boundingRect();
  EXPECT_NEAR(bounds.left(), 13, 0.01);
  EXPECT_NEAR(bounds.top(), 5, 0.01);
  EXPECT_NEAR(bounds.right(), 87, 0.01);
  EXPECT_NEAR(bounds.bottom(), 96, 0.01);
}

TEST(EmblemPainting, DrawsNothingInABoxFourOrLessWideOrHigh) {
  const QRectF kBlank[] = {{0, 0, 4, 120}, {0, 0, 100, 4}, {0, 0, 4, 4},
                           {0, 0, 0, 0},   {0, 0, 2, 50},  {10, 10, -20, 80}};
  for (const QRectF& box : kBlank) {
    EXPECT_TRUE(Inked(Paint(100, 120, box)).isNull()) << box.width() << " x " << box.height();
  }
  // Just over the margin the emblem is a speck, but there.
  EXPECT_FALSE(Inked(Paint(100, 120, QRectF(0, 0, 5, 120))).isNull());
}

TEST(EmblemPainting, SpansSeventyFourByNinetyOneTimesItsScaleCentredInItsBox) {
  // At 100 × 120 the height decides: s = (120 - 4) / 91, so the emblem is 74 s × 91 s.
  const double s = 116.0 / 91.0;
  struct Case {
    QSize image;
    QRectF box;
  };
  const Case kCases[] = {{{100, 120}, {0, 0, 100, 120}}, {{150, 160}, {30, 25, 100, 120}}};
  for (const Case& c : kCases) {
    const QImage image = Paint(c.image.width(), c.image.height(), c.box);
    const QPointF centre = c.box.center();
    const QRect inked = Inked(image);
    EXPECT_NEAR(inked.left(), centre.x() - 37 * s, 1);
    EXPECT_NEAR(inked.right() + 1, centre.x() + 37 * s, 1);
    EXPECT_NEAR(inked.top(), centre.y() - 45.5 * s, 1);
    EXPECT_NEAR(inked.bottom() + 1, centre.y() + 45.5 * s, 1);
    // Filled in the colour, with the crest's diamond and the triangle cut out and the network
    // figure inside the triangle. Points in design units, whose box centre is (50, 50.5).
    struct Point {
      double x;
      double y;
      bool filled;
    };
    constexpr Point kPoints[] = {
        {18, 40, true},     // the shield's side
        {50, 8, true},      // above the diamond
        {50, 14.5, false},  // the diamond
        {30, 26, false},    // the triangle's opening
        {50, 48, true},     // the figure's node
        {50, 90, true},     // the shield's point
    };
    for (const Point& p : kPoints) {
      const QColor seen = image.pixelColor(static_cast<int>(centre.x() + (p.x - 50) * s),
                                           static_cast<int>(centre.y() + (p.y - 50.5) * s));
      if (p.filled) {
        EXPECT_TRUE(Near(seen, QColor::fromRgba(kColour)))
            << p.x << ", " << p.y << ": " << Describe(seen);
      } else {
        EXPECT_EQ(seen.alpha(), 0) << p.x << ", " << p.y;
      }
    }
  }
}

}  // namespace
}  // namespace kivovpn::app::ui
