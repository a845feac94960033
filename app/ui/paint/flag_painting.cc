/*
 * Paints a country's flag into a box, or its code as text on grey when there is no drawing for it.
 * PaintFlag normalises the code, clips and moves the painter to the box, and looks the code up in
 * kDrawnFlags. The function found there composes the flag from the shapes of Flag, whose measures
 * are fractions of the box's width and height, so a drawing fits any size. Shapes leave their pen
 * and brush set on the painter; PaintFlag's save and restore keep that from the caller.
 */
#include "app/ui/paint/flag_painting.h"

#include <QFont>
#include <QPaintDevice>
#include <QPainter>
#include <QPen>
#include <QPointF>
#include <QPolygonF>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <utility>

namespace kivovpn::app::ui {
namespace {

constexpr QRgb kRed = 0xFFF44336;
constexpr QRgb kAmber = 0xFFFFC107;
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kDarkGrey = 0xFF171717;
constexpr QRgb kUnionBlue = 0xFF012169;
constexpr QRgb kUnionRed = 0xFFC8102E;
constexpr QRgb kGenericField = 0xFFE4E7EA;
constexpr QRgb kGenericText = 0xFF101820;

// One flag being drawn: the painter already moved to the box's top-left corner.
struct Flag {
  // A reference, so a Flag must not outlive the painter; PaintFlag makes one for a single call.
  QPainter& painter;
  double w;
  double h;

  void Rect(const QRectF& rect, QRgb colour) const {
    painter.fillRect(rect, QColor::fromRgba(colour));
  }
  void Field(QRgb colour) const { Rect(QRectF(0, 0, w, h), colour); }

  void Disc(QPointF centre, double radius, QRgb colour) const {
    // With a pen set, the outline would be drawn too and make the disc larger than its radius.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(colour));
    painter.drawEllipse(centre, radius, radius);
  }

  // Each band is drawn from its start to the far edge, over the ones before it: a band edge
  // inside a pixel then shows both colours and never the background through a seam.
  void VerticalStripes(std::initializer_list<QRgb> colours) const {
    const double n = static_cast<double>(colours.size());
    int i = 0;
    for (QRgb colour : colours) {
      // Three bands on a width of 36 start at 0, 12 and 24, and are 36, 24 and 12 wide.
      const double left = w * i++ / n;
      Rect(QRectF(left, 0, w - left, h), colour);
    }
  }

  // Band i takes proportion i of the height; equal bands without proportions.
  void HorizontalStripes(std::initializer_list<QRgb> colours,
                         std::initializer_list<double> proportions = {}) const {
    const bool equal = proportions.size() == 0;
    double total = equal ? static_cast<double>(colours.size()) : 0;
    for (double p : proportions) total += p;
    // Read once per colour, so proportions, when given, must be at least as many as the colours.
    // Their sum is the whole height: {1, 2, 1} on a height of 24 puts the tops at 0, 6 and 18.
    const double* proportion = proportions.begin();
    double above = 0;
    for (QRgb colour : colours) {
      const double top = h * above / total;
      above += equal ? 1 : *proportion++;
      Rect(QRectF(0, top, w, h - top), colour);
    }
  }

  // The Nordic cross, shifted towards the hoist.
  void Cross(QRgb field, QRgb cross, std::optional<QRgb> inner = std::nullopt) const {
    Field(field);
    Rect(QRectF(0, 0.4 * h, w, 0.2 * h), cross);
    Rect(QRectF(0.32 * w, 0, 0.2 * w, h), cross);
    if (!inner) return;
    // The inner bars share the centre lines of the outer ones, 0.5 of the height and 0.42 of the
    // width, and leave 0.045 of the outer colour visible on either side.
    Rect(QRectF(0, 0.445 * h, w, 0.11 * h), *inner);
    Rect(QRectF(0.365 * w, 0, 0.11 * w, h), *inner);
  }

  // Ten corners, 36 degrees apart, alternate between the full radius and 0.42 of it, which gives
  // five points. The first is at -90 degrees, straight up, since y grows downwards.
  void Star(QPointF centre, double radius) const {
    QPolygonF points;
    points.reserve(10);
    for (int i = 0; i < 10; ++i) {
      const double angle = (-90.0 + 36.0 * i) * std::numbers::pi / 180.0;
      const double r = i % 2 == 0 ? radius : 0.42 * radius;
      points << QPointF(centre.x() + r * std::cos(angle), centre.y() + r * std::sin(angle));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(kWhite));
    painter.drawPolygon(points);
  }

  // The Union flag in `r`; its diagonals stop at r's edges, as in a canton.
  void UnitedKingdom(const QRectF& r) const {
    // The clip set next must end with this shape: Australia's stars are drawn afterwards, outside
    // the canton.
    painter.save();
    painter.setClipRect(r, Qt::IntersectClip);
    Rect(r, kUnionBlue);
    painter.setBrush(Qt::NoBrush);
    // The wide white goes first and the narrow red over it. In a height of 24 they are 5.28 and
    // 2.16 wide, so 1.56 of white remains on either side.
    for (auto [colour, width] : {std::pair{kWhite, 0.22}, std::pair{kUnionRed, 0.09}}) {
      // Square caps carry the lines past the corners, so the corners are filled; the clip cuts off
      // the rest.
      painter.setPen(
          QPen(QColor::fromRgba(colour), width * r.height(), Qt::SolidLine, Qt::SquareCap));
      painter.drawLine(r.topLeft(), r.bottomRight());
      painter.drawLine(r.topRight(), r.bottomLeft());
    }
    // Drawn after the diagonals, so that the upright cross covers their crossing.
    for (auto [colour, size] : {std::pair{kWhite, 0.26}, std::pair{kUnionRed, 0.14}}) {
      const double band_h = size * r.height();
      const double band_w = size * r.width();
      Rect(QRectF(r.left(), r.center().y() - band_h / 2, r.width(), band_h), colour);
      Rect(QRectF(r.center().x() - band_w / 2, r.top(), band_w, r.height()), colour);
    }
    painter.restore();
  }

  void MapleLeaf() const {
    // Offsets from the centre line in w, heights in h, for the right half from the tip down.
    static constexpr std::array<std::pair<double, double>, 8> kHalf{{
        {0, 0.16},
        {0.07, 0.35},
        {0.17, 0.27},
        {0.11, 0.47},
        {0.19, 0.47},
        {0.06, 0.62},
        {0.09, 0.82},
        {0, 0.70},
    }};
    QPolygonF leaf;
    // Eight points on the right and six mirrored ones: the first and last lie on the centre line
    // and are not repeated.
    leaf.reserve(2 * kHalf.size() - 2);
    for (auto [dx, y] : kHalf) leaf << QPointF(0.5 * w + dx * w, y * h);
    // Walks back up the left side, from index 6 to 1, so the outline closes without crossing
    // itself.
    for (size_t i = kHalf.size() - 2; i > 0; --i) {
      leaf << QPointF(0.5 * w - kHalf[i].first * w, kHalf[i].second * h);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(kRed));
    painter.drawPolygon(leaf);
  }

  // The code itself, bold, on one line no wider than the box, centred both ways.
  void Generic(QStringView code) const {
    // An empty code leaves just this grey field.
    Field(kGenericField);
    if (code.isEmpty()) return;
    QFont font(QStringLiteral("Segoe UI"));
    font.setBold(true);
    // The size is in pixels of the box whatever the device's resolution.
    const QPaintDevice* device = painter.device();
    const int dpi = device ? device->logicalDpiY() : 72;
    // Points are 1/72 inch, so the pixels wanted are converted by the device's resolution: a
    // height of 24 at 96 dpi wants 14.4 pixels, which is 10.8 points. Without a usable resolution,
    // 72 makes points and pixels equal.
    font.setPointSizeF(0.6 * h * 72.0 / (dpi > 0 ? dpi : 72));
    QTextLayout layout(code.toString(), font, painter.device());
    QTextOption option;
    // Allows a break inside a word, as a long code without spaces could not be cut otherwise.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
      // Every way out after beginLayout has to end the layout.
      layout.endLayout();
      return;
    }
    // The width places the text in the line, so it must be set before the line's natural width and
    // height are read.
    line.setLineWidth(w);
    layout.endLayout();
    // Only the first line shows: a code too long for the box is cut where it stops fitting.
    const double width = std::min(line.naturalTextWidth(), w);
    painter.setPen(QColor::fromRgba(kGenericText));
    // Text 20 wide in a box of 36 starts at 8.
    line.draw(&painter, QPointF((w - width) / 2, (h - line.height()) / 2));
  }
};

void DrawAustria(const Flag& f) { f.HorizontalStripes({kRed, kWhite, kRed}); }

void DrawAustralia(const Flag& f) {
  f.Field(kUnionBlue);
  f.UnitedKingdom(QRectF(0, 0, 0.48 * f.w, 0.58 * f.h));
  f.Star(QPointF(0.75 * f.w, 0.68 * f.h), 0.18 * f.h);
  f.Star(QPointF(0.88 * f.w, 0.36 * f.h), 0.09 * f.h);
  f.Star(QPointF(0.66 * f.w, 0.34 * f.h), 0.08 * f.h);
}

void DrawBelgium(const Flag& f) { f.VerticalStripes({kDarkGrey, kAmber, kRed}); }

void DrawCanada(const Flag& f) {
  f.VerticalStripes({kRed, kWhite, kRed});
  f.MapleLeaf();
}

void DrawSwitzerland(const Flag& f) {
  f.Field(0xFFD52B1E);
  // Both bars have their middle at half the width and half the height, for example 0.39 + 0.22 / 2
  // = 0.5.
  f.Rect(QRectF(0.39 * f.w, 0.18 * f.h, 0.22 * f.w, 0.64 * f.h), kWhite);
  f.Rect(QRectF(0.22 * f.w, 0.39 * f.h, 0.56 * f.w, 0.22 * f.h), kWhite);
}

void DrawGermany(const Flag& f) { f.HorizontalStripes({kBlack, kRed, kAmber}); }
void DrawDenmark(const Flag& f) { f.Cross(0xFFC8102E, kWhite); }
void DrawSpain(const Flag& f) { f.HorizontalStripes({kRed, kAmber, kRed}, {1, 2, 1}); }
void DrawFinland(const Flag& f) { f.Cross(kWhite, 0xFF003580); }
void DrawFrance(const Flag& f) { f.VerticalStripes({0xFF0055A4, kWhite, 0xFFEF4135}); }
void DrawUnitedKingdom(const Flag& f) { f.UnitedKingdom(QRectF(0, 0, f.w, f.h)); }
void DrawIreland(const Flag& f) { f.VerticalStripes({0xFF169B62, kWhite, 0xFFFF883E}); }
void DrawItaly(const Flag& f) { f.VerticalStripes({0xFF009246, kWhite, 0xFFCE2B37}); }

void DrawJapan(const Flag& f) {
  f.Field(kWhite);
  f.Disc(QPointF(0.5 * f.w, 0.5 * f.h), 0.28 * f.h, 0xFFBC002D);
}

void DrawNetherlands(const Flag& f) { f.HorizontalStripes({0xFFAE1C28, kWhite, 0xFF21468B}); }
void DrawNorway(const Flag& f) { f.Cross(0xFFBA0C2F, kWhite, 0xFF00205B); }
void DrawPoland(const Flag& f) { f.HorizontalStripes({kWhite, kRed}); }

void DrawPortugal(const Flag& f) {
  f.VerticalStripes({0xFF046A38, 0xFFDA291C});
  const QPointF centre(0.43 * f.w, 0.5 * f.h);
  f.Disc(centre, 0.23 * f.h, 0xFFFFCD00);
  // Over the larger disc, this leaves a yellow ring 0.09 of the height wide.
  f.Disc(centre, 0.14 * f.h, kWhite);
}

void DrawSweden(const Flag& f) { f.Cross(0xFF006AA7, 0xFFFECC00); }

void DrawSingapore(const Flag& f) {
  f.HorizontalStripes({0xFFED2939, kWhite});
  f.Disc(QPointF(0.23 * f.w, 0.3 * f.h), 0.18 * f.h, kWhite);
  // A smaller disc in the band's own red, shifted right, covers part of the white one and leaves a
  // crescent. It has to come second and keep the same colour as the band.
  f.Disc(QPointF(0.29 * f.w, 0.3 * f.h), 0.15 * f.h, 0xFFED2939);
  for (int i = 0; i < 5; ++i) f.Star(QPointF((0.35 + i * 0.07) * f.w, 0.46 * f.h), 0.035 * f.h);
}

void DrawUnitedStates(const Flag& f) {
  // Red field, white stripes over it: no seams between the stripes.
  f.Field(0xFFB22234);
  // The odd i from 1 to 11 give six white stripes, with seven red ones left between and around
  // them.
  for (int i = 1; i < 13; i += 2) f.Rect(QRectF(0, f.h * i / 13, f.w, f.h / 13), kWhite);
  // Seven stripes high, so its lower edge meets the top of the white stripe at i = 7.
  f.Rect(QRectF(0, 0, 0.42 * f.w, f.h * 7 / 13), 0xFF3C3B6E);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      f.Disc(QPointF((0.08 + 0.09 * column) * f.w, (0.1 + 0.16 * row) * f.h), 0.025 * f.h, kWhite);
    }
  }
}

struct DrawnFlag {
  // Two characters with no terminating null, so it cannot be used as a C string.
  char16_t code[2];
  void (*draw)(const Flag&);
};

// Both HasDrawnFlag and PaintFlag go by this table, so a new drawing needs just its function and
// an entry. Codes must be in capitals, as the lookup compares them with FlagCode's result; their
// order does not matter.
constexpr DrawnFlag kDrawnFlags[] = {
    {{u'A', u'T'}, DrawAustria},       {{u'A', u'U'}, DrawAustralia},
    {{u'B', u'E'}, DrawBelgium},       {{u'C', u'A'}, DrawCanada},
    {{u'C', u'H'}, DrawSwitzerland},   {{u'D', u'E'}, DrawGermany},
    {{u'D', u'K'}, DrawDenmark},       {{u'E', u'S'}, DrawSpain},
    {{u'F', u'I'}, DrawFinland},       {{u'F', u'R'}, DrawFrance},
    {{u'G', u'B'}, DrawUnitedKingdom}, {{u'I', u'E'}, DrawIreland},
    {{u'I', u'T'}, DrawItaly},         {{u'J', u'P'}, DrawJapan},
    {{u'N', u'L'}, DrawNetherlands},   {{u'N', u'O'}, DrawNorway},
    {{u'P', u'L'}, DrawPoland},        {{u'P', u'T'}, DrawPortugal},
    {{u'S', u'E'}, DrawSweden},        {{u'S', u'G'}, DrawSingapore},
    {{u'U', u'S'}, DrawUnitedStates},
};

// Expects a code already put through FlagCode. The result points into the constant table and stays
// valid.
const DrawnFlag* DrawnFlagOf(const QString& normal) {
  const auto drawn = std::find_if(
      std::begin(kDrawnFlags), std::end(kDrawnFlags), [&normal](const DrawnFlag& entry) {
        // The size is checked first, so an empty or one-letter code is never indexed.
        return normal.size() == 2 && normal[0] == entry.code[0] && normal[1] == entry.code[1];
      });
  return drawn != std::end(kDrawnFlags) ? drawn : nullptr;
}

}  // namespace

// " fr " becomes "FR"; the length is not checked here.
QString FlagCode(QStringView code) { return code.trimmed().toString().toUpper(); }

bool HasDrawnFlag(QStringView code) { return DrawnFlagOf(FlagCode(code)) != nullptr; }

// Unlike HasDrawnFlag this does not normalise: "fr" fails and "FR" passes. It tests the form
// alone, so "ZZ" passes too.
bool IsIsoCountryCode(QStringView code) {
  return code.size() == 2 && code[0] >= u'A' && code[0] <= u'Z' && code[1] >= u'A' &&
         code[1] <= u'Z';
}

void PaintFlag(QPainter& painter, const QRectF& box, QStringView code) {
  if (box.isEmpty()) return;
  const QString normal = FlagCode(code);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Intersecting keeps a clip the caller has set. The box is in the caller's coordinates, so the
  // clip comes before the move to its corner.
  painter.setClipRect(box, Qt::IntersectClip);
  painter.translate(box.topLeft());
  const Flag flag{painter, box.width(), box.height()};
  if (const DrawnFlag* drawn = DrawnFlagOf(normal)) {
    drawn->draw(flag);
  } else {
    flag.Generic(normal);
  }
  // Takes back the clip, the move, the render hint and the pens and brushes the shapes set.
  painter.restore();
}

}  // namespace kivovpn::app::ui
