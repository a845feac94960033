// What the interface language changes in the look: letter spacing and heading line height for
// scripts set without tracking, and the fonts that stand in for "Archivo" in that language.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/texts/app_language.h"
#include "app/ui/type_scale.h"

namespace kivovpn::app::ui {

// The family every text style asks for; the fallback list stands in while it is not installed.
inline constexpr std::string_view kFontFamily = "Archivo";

// Natural where the locale's language is one whose script is set without extra letter spacing;
// no locale means tracked.
Spacing SpacingFor(const std::optional<AppLocale>& locale);

// The letter spacing a page asks for, or 0 where the script keeps its natural spacing.
double Tracking(Spacing spacing, double letter_spacing);

// The line height of headings: 1.25 where the script keeps its natural spacing, else 1.08.
double HeadingHeight(Spacing spacing);

// The fonts behind "Archivo", in order: "Segoe UI", the language's own, "Arial" last.
std::vector<std::string_view> FontFallback(const std::optional<AppLocale>& locale);

}  // namespace kivovpn::app::ui
