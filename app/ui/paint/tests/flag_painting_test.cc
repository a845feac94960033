#include "app/ui/paint/flag_painting.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <string>
#include <vector>

#include "app/ui/paint/testing/painting_test_support.h"

namespace kivovpn::app::ui {
namespace {

using testing::BlankImage;
using testing::Describe;
using testing::Near;

// Every probe is a pixel of a 300 × 200 flag, placed by hand well inside a band or shape; the
// colours are the flags' own, typed here rather than taken from the code.
constexpr int kWidth = 300;
constexpr int kHeight = 200;

struct Probe {
  int x;
  int y;
  QRgb colour;
};

struct FlagCase {
  const char* code;
  std::vector<Probe> probes;
};

constexpr QRgb kRed = 0xFFF44336;
constexpr QRgb kAmber = 0xFFFFC107;
constexpr QRgb kWhite = 0xFFFFFFFF;

std::vector<Probe> UnitedStatesProbes() {
  std::vector<Probe> probes;
  for (int stripe = 0; stripe < 13; ++stripe) {
    const int y = static_cast<int>((stripe + 0.5) * kHeight / 13);
    probes.push_back({250, y, stripe % 2 == 0 ? 0xFFB22234 : kWhite});
  }
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      probes.push_back({static_cast<int>((0.08 + 0.09 * column) * kWidth),
                        static_cast<int>((0.1 + 0.16 * row) * kHeight), kWhite});
    }
  }
  probes.push_back({12, 40, 0xFF3C3B6E});    // canton between the dots
  probes.push_back({115, 100, 0xFF3C3B6E});  // its lower right, above the seventh stripe's end
  probes.push_back({60, 115, kWhite});       // the eighth stripe runs under it
  return probes;
}

std::vector<FlagCase> DrawnFlags() {
  return {
      {"AT", {{150, 33, kRed}, {150, 100, kWhite}, {150, 167, kRed}}},
      {"AU",
       {{200, 180, 0xFF012169},  // field
        {40, 8, 0xFF012169},     // canton field
        {72, 58, 0xFFC8102E},    // canton's red cross
        {20, 16, 0xFFC8102E},    // canton's red diagonal
        {57, 20, kWhite},        // canton's white cross
        {150, 121, 0xFF012169},  // the diagonals stop at the canton
        {225, 136, kWhite},      // the three stars
        {264, 72, kWhite},
        {198, 68, kWhite}}},
      {"BE", {{50, 100, 0xFF171717}, {150, 100, kAmber}, {250, 100, kRed}}},
      {"CA",
       {{50, 100, kRed},
        {250, 100, kRed},
        {110, 30, kWhite},
        {150, 185, kWhite},
        {150, 100, kRed},   // leaf
        {177, 60, kWhite},  // the notch between the leaf's upper points
        {194, 60, kRed}}},  // the leaf's right upper point
      {"CH",
       {{30, 30, 0xFFD52B1E},
        {90, 60, 0xFFD52B1E},
        {150, 20, 0xFFD52B1E},
        {150, 100, kWhite},
        {150, 50, kWhite},
        {90, 100, kWhite}}},
      {"DE", {{150, 33, 0xFF000000}, {150, 100, kRed}, {150, 167, kAmber}}},
      {"DK", {{40, 40, 0xFFC8102E}, {250, 160, 0xFFC8102E}, {200, 100, kWhite}, {126, 20, kWhite}}},
      {"ES",
       {{150, 25, kRed},
        {150, 45, kRed},
        {150, 55, kAmber},
        {150, 100, kAmber},
        {150, 145, kAmber},
        {150, 155, kRed},
        {150, 175, kRed}}},
      {"FI", {{40, 40, kWhite}, {200, 100, 0xFF003580}, {126, 180, 0xFF003580}}},
      {"FR", {{50, 100, 0xFF0055A4}, {150, 100, kWhite}, {250, 100, 0xFFEF4135}}},
      {"GB",
       {{150, 100, 0xFFC8102E},  // centre of the red cross
        {150, 30, 0xFFC8102E},   // red upright
        {120, 30, kWhite},       // white upright beside it
        {60, 120, kWhite},       // white bar beside the red one
        {80, 20, 0xFF012169},    // field
        {40, 27, 0xFFC8102E},    // red diagonals
        {260, 27, 0xFFC8102E},
        {68, 28, kWhite}}},  // white beside a red diagonal
      {"IE", {{50, 100, 0xFF169B62}, {150, 100, kWhite}, {250, 100, 0xFFFF883E}}},
      {"IT", {{50, 100, 0xFF009246}, {150, 100, kWhite}, {250, 100, 0xFFCE2B37}}},
      {"JP",
       {{150, 100, 0xFFBC002D},
        {150, 140, 0xFFBC002D},
        {30, 30, kWhite},
        {150, 175, kWhite},
        {220, 100, kWhite}}},
      {"NL", {{150, 33, 0xFFAE1C28}, {150, 100, kWhite}, {150, 167, 0xFF21468B}}},
      {"NO",
       {{40, 40, 0xFFBA0C2F},
        {40, 160, 0xFFBA0C2F},
        {126, 100, 0xFF00205B},
        {250, 100, 0xFF00205B},
        {126, 180, 0xFF00205B},
        {250, 84, kWhite},
        {102, 180, kWhite}}},
      {"PL", {{150, 50, kWhite}, {150, 150, kRed}}},
      {"PT",
       {{30, 100, 0xFF046A38},
        {140, 20, 0xFF046A38},
        {160, 20, 0xFFDA291C},
        {270, 100, 0xFFDA291C},
        {129, 100, kWhite},
        {129, 63, 0xFFFFCD00},
        {166, 100, 0xFFFFCD00}}},
      {"SE", {{40, 40, 0xFF006AA7}, {200, 100, 0xFFFECC00}, {126, 180, 0xFFFECC00}}},
      {"SG",
       {{250, 50, 0xFFED2939},
        {150, 150, kWhite},
        {40, 60, kWhite},       // the crescent
        {87, 60, 0xFFED2939},   // the disc that cuts it
        {115, 92, 0xFFED2939},  // between two stars
        {105, 92, kWhite},
        {126, 92, kWhite},
        {147, 92, kWhite},
        {168, 92, kWhite},
        {189, 92, kWhite}}},
      {"US", UnitedStatesProbes()},
  };
}

QImage Paint(QStringView code, int width = kWidth, int height = kHeight,
             QRectF box = QRectF(0, 0, kWidth, kHeight)) {
  QImage image = BlankImage(width, height);
  QPainter painter(&image);
  PaintFlag(painter, box, code);
  return image;
}

class FlagPaintingTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::EnsureGuiApplication(); }
};

TEST_F(FlagPaintingTest, EachDrawnFlagShowsEveryBandAndShape) {
  const std::vector<FlagCase> flags = DrawnFlags();
  EXPECT_EQ(flags.size(), 21u);
  for (const FlagCase& flag : flags) {
    const QImage image = Paint(QString::fromLatin1(flag.code));
    for (const Probe& probe : flag.probes) {
      const QColor seen = image.pixelColor(probe.x, probe.y);
      EXPECT_TRUE(Near(seen, QColor::fromRgba(probe.colour)))
          << flag.code << " at (" << probe.x << ", " << probe.y << "): " << Describe(seen)
          << " instead of " << Describe(QColor::fromRgba(probe.colour));
    }
  }
}

TEST_F(FlagPaintingTest, AnyOtherCodeShowsTheGreyFieldAndTheCodeInDarkBoldText) {
  const QColor field = QColor::fromRgba(0xFFE4E7EA);
  const QColor text = QColor::fromRgba(0xFF101820);
  for (const char* code : {"BR", "XX", "EU", "USA"}) {
    const QImage image = Paint(QString::fromLatin1(code));
    for (const QPoint corner : {QPoint(2, 2), QPoint(297, 2), QPoint(2, 197), QPoint(297, 197)}) {
      EXPECT_TRUE(Near(image.pixelColor(corner), field))
          << code << ": " << Describe(image.pixelColor(corner));
    }
    // Every pixel is the field, the text or a mix of the two; the text's ink sits in the middle.
    int dark = 0;
    QRect ink;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const QColor seen = image.pixelColor(x, y);
        ASSERT_EQ(seen.alpha(), 255) << code;
        if (Near(seen, field)) continue;
        ink |= QRect(x, y, 1, 1);
        if (Near(seen, text)) ++dark;
      }
    }
    EXPECT_GT(dark, 2000) << code << ": the strokes of bold text 120 pixels high";
    EXPECT_NEAR(ink.center().x(), kWidth / 2, 8) << code;
    EXPECT_NEAR(ink.center().y(), kHeight / 2, 12) << code;
    // Capitals of a 0.6 h font stand about 0.43 h.
    EXPECT_GT(ink.height(), 0.3 * kHeight) << code;
    EXPECT_LT(ink.height(), 0.6 * kHeight) << code;
  }
}

TEST_F(FlagPaintingTest, CodesAreTrimmedAndUpperCased) {
  struct Case {
    const char* given;
    const char* read;
  };
  constexpr Case kCases[] = {
      {"us", "US"}, {" gb\t", "GB"}, {"\nbr ", "BR"}, {"Se", "SE"}, {"", ""}, {"  ", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FlagCode(QString::fromLatin1(c.given)), QString::fromLatin1(c.read)) << c.given;
    EXPECT_EQ(Paint(QString::fromLatin1(c.given)), Paint(QString::fromLatin1(c.read))) << c.given;
  }
  // "UK" is not the code of the drawn Union flag.
  EXPECT_NE(Paint(u"UK"), Paint(u"GB"));
}

TEST_F(FlagPaintingTest, FillsItsBoxAndNothingOutsideIt) {
  std::vector<std::string> codes;
  for (const FlagCase& flag : DrawnFlags()) codes.emplace_back(flag.code);
  codes.emplace_back("BR");
  codes.emplace_back("WIDER THAN ITS BOX");
  const QRect box(30, 20, 120, 80);
  for (const std::string& code : codes) {
    const QImage image = Paint(QString::fromStdString(code), 200, 130, box);
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (box.contains(x, y)) continue;
        ASSERT_EQ(image.pixelColor(x, y).alpha(), 0) << code << " at (" << x << ", " << y << ")";
      }
    }
    for (const QPoint corner :
         {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
      EXPECT_EQ(image.pixelColor(corner).alpha(), 255)
          << code << " " << corner.x() << "," << corner.y();
    }
  }
}

}  // namespace
}  // namespace kivovpn::app::ui
