/*
 * Looks up a text role's size, weight, letter spacing and line height in a constant table.
 * TextStyleFor fetches the role's row through RowFor and returns one of its two variants. Size and
 * weight agree within a row, so the spacing choice changes only letter spacing and line height.
 */
#include "app/ui/type_scale.h"

namespace kivovpn::app::ui {
namespace {

// Where the scale leaves a value to the platform: the control text size, a regular weight, no
// extra spacing and the font's own line height.
constexpr double kDefaultSize = 14;
constexpr int kRegular = 400;
constexpr int kSemibold = 600;
constexpr int kBold = 700;

struct Row {
  TextStyleMetrics tracked;
  TextStyleMetrics natural;
};

constexpr Row RowFor(TextRole role) {
  switch (role) {
    case TextRole::kHeadlineLarge:
      // At size 52 the tracked line is 54.6 high (52 × 1.05), the natural one 65 (52 × 1.25).
      return {{52, kBold, -2.2, 1.05}, {52, kBold, 0, 1.25}};
    case TextRole::kHeadlineMedium:
      return {{36, kBold, -1.3, 1.1}, {36, kBold, 0, 1.25}};
    case TextRole::kHeadlineSmall:
      return {{28, kBold, -0.75, 1.16}, {28, kBold, 0, 1.25}};
    case TextRole::kTitleLarge:
      return {{21, kBold, 0, 1}, {21, kBold, 0, 1}};
    case TextRole::kBodyLarge:
      return {{15, kRegular, 0, 1.5}, {15, kRegular, 0, 1.5}};
    case TextRole::kBodyMedium:
      return {{14, kRegular, 0, 1.5}, {14, kRegular, 0, 1.5}};
    case TextRole::kLabelLarge:
      return {{kDefaultSize, kBold, 0.1, 1}, {kDefaultSize, kBold, 0, 1}};
    case TextRole::kChipLabel:
      return {{kDefaultSize, kSemibold, 0, 1}, {kDefaultSize, kSemibold, 0, 1}};
    case TextRole::kSmallText:
      return {{12, kRegular, 0, 1}, {12, kRegular, 0, 1}};
  }
  // Reached only by a value outside the enumerators, since each has its case above.
  return {{kDefaultSize, kRegular, 0, 1}, {kDefaultSize, kRegular, 0, 1}};
}

}  // namespace

TextStyleMetrics TextStyleFor(TextRole role, Spacing spacing) {
  const Row row = RowFor(role);
  return spacing == Spacing::kNatural ? row.natural : row.tracked;
}

}  // namespace kivovpn::app::ui
