// The text styles the pages use: size, weight, letter spacing and line height, each with the
// values it takes where the script keeps its natural spacing.
#pragma once

namespace kivovpn::app::ui {

// Whether a script is set with the design's letter spacing or with its own.
enum class Spacing { kTracked, kNatural };

enum class TextRole {
  kHeadlineLarge,
  kHeadlineMedium,
  kHeadlineSmall,
  kTitleLarge,
  kBodyLarge,
  kBodyMedium,
  kLabelLarge,
  // The control set's own: chip labels, and the small text of tooltips and raised field labels.
  kChipLabel,
  kSmallText,
};

struct TextStyleMetrics {
  double size;            // logical pixels before the text scale
  int weight;             // 100..900
  double letter_spacing;  // logical pixels before the text scale
  double line_height;     // times the size; 1 is the font's own
};

TextStyleMetrics TextStyleFor(TextRole role, Spacing spacing);

}  // namespace kivovpn::app::ui
