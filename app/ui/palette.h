// The colours of the light and the dark look, as ARGB values: one palette per brightness, from
// which the theme, the control set and the painted items take every colour they show.
#pragma once

#include <cstdint>

namespace kivovpn::app::ui {

enum class Brightness { kLight, kDark };

struct Palette {
  uint32_t background;        // the page; also inverse-on-surface and inverse primary
  uint32_t surface;           // cards, app bar, dialogs, navigation rail, chips, low container
  uint32_t container;         // surface containers, secondary container, progress track
  uint32_t lowest_container;  // also the fill of text fields
  uint32_t text;              // on surface, on containers, inverse surface
  uint32_t muted_text;        // on surface variant
  uint32_t outline;
  uint32_t outline_variant;    // dividers, card borders
  uint32_t primary;            // and secondary
  uint32_t on_primary;         // and on secondary
  uint32_t primary_container;  // selection, selected chip, navigation indicator
  uint32_t error;
  uint32_t on_error;  // and on tertiary
  uint32_t tertiary;
  uint32_t success;
  uint32_t warning;
  uint32_t shadow;    // and scrim
  uint32_t progress;  // progress indicators
  // Filled buttons when disabled: the accent at this opacity, their text the text colour at
  // kDisabledTextOpacity.
  double disabled_accent_opacity;
};

// The yellow of filled buttons, the start bar of selected rows and the page-title bar, the same
// in both looks.
inline constexpr uint32_t kAccent = 0xFFF4C95D;
// What sits on the accent, in both looks.
inline constexpr uint32_t kOnAccent = 0xFF101820;
inline constexpr double kDisabledTextOpacity = 0.55;
// The focus ring: the text colour at this opacity.
inline constexpr double kFocusOpacity = 0.16;
inline constexpr double kHighContrastFocusOpacity = 0.24;
// Snack bars keep their own colours in both looks.
inline constexpr uint32_t kSnackBarBackground = 0xFF17242C;
inline constexpr uint32_t kSnackBarText = 0xFFF3EFE6;

inline constexpr Palette kLightPalette{
    .background = 0xFFF3EFE6,
    .surface = 0xFFFAF8F3,
    .container = 0xFFEAE4D9,
    .lowest_container = 0xFFFFFFFF,
    .text = 0xFF101820,
    .muted_text = 0xFF625D54,
    .outline = 0xFF8F8270,
    .outline_variant = 0xFFD1C9BD,
    .primary = 0xFF101820,
    .on_primary = 0xFFF3EFE6,
    .primary_container = 0xFFF8E9BB,
    .error = 0xFFB43A36,
    .on_error = 0xFFFFFFFF,
    .tertiary = 0xFF167A58,
    .success = 0xFF126B4D,
    .warning = 0xFF9A4C00,
    .shadow = 0xFF000000,
    .progress = 0xFF101820,
    .disabled_accent_opacity = 0.30,
};

inline constexpr Palette kDarkPalette{
    .background = 0xFF101820,
    .surface = 0xFF172129,
    .container = 0xFF25343E,
    .lowest_container = 0xFF121C23,
    .text = 0xFFF3EFE6,
    .muted_text = 0xFFC6BEB2,
    .outline = 0xFF78858D,
    .outline_variant = 0xFF344149,
    .primary = 0xFFF4C95D,
    .on_primary = 0xFF101820,
    .primary_container = 0xFF393526,
    .error = 0xFFFF8C85,
    .on_error = 0xFF101820,
    .tertiary = 0xFF66D9AA,
    .success = 0xFF66D9AA,
    .warning = 0xFFFFBE70,
    .shadow = 0xFF000000,
    .progress = kAccent,
    .disabled_accent_opacity = 0.18,
};

constexpr const Palette& PaletteFor(Brightness brightness) {
  return brightness == Brightness::kDark ? kDarkPalette : kLightPalette;
}

// The status colours pages ask for, by the brightness in force.
constexpr uint32_t SuccessFor(Brightness brightness) { return PaletteFor(brightness).success; }
constexpr uint32_t WarningFor(Brightness brightness) { return PaletteFor(brightness).warning; }

}  // namespace kivovpn::app::ui
