/*
 * Turns an interface locale into the look's script-dependent choices. SpacingFor and FontFallback
 * both reduce the locale to a lower-case language code through CanonicalLanguage and look it up in
 * a fixed table. The Spacing that comes out is the input of Tracking and HeadingHeight, so one
 * decision drives letter spacing and heading height alike. A missing locale, or a language in
 * neither table, still gets a usable result: tracked spacing, and Segoe UI followed by Arial.
 */
#include "app/ui/locale_typography.h"

#include <algorithm>
#include <array>
#include <string>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app::ui {
namespace {

// Codes are compared exactly, so a new entry must be written as CanonicalLanguage returns it. The
// size must equal the number of entries: a larger one would pad the array with empty views, and a
// locale with an empty language would then match.
constexpr std::array<std::string_view, 25> kNaturalSpacingLanguages = {
    "ar", "fa", "ur", "hi", "th", "ja", "ko", "zh", "bn", "my", "km", "ne", "si",
    "ta", "te", "mr", "gu", "am", "he", "pa", "kn", "ml", "or", "ps", "lo",
};

struct LanguageFonts {
  std::string_view language;
  std::vector<std::string_view> fonts;
};

// Chinese is decided by its script or region, below.
const std::vector<LanguageFonts>& FontsByLanguage() {
  // Built on the first call and shared afterwards; the views point at string literals, so copies
  // of them stay valid.
  static const std::vector<LanguageFonts> table = [] {
    std::vector<LanguageFonts> rows = {
        {"ja", {"Yu Gothic UI", "Meiryo"}},
        {"ko", {"Malgun Gothic"}},
        {"my", {"Myanmar Text"}},
        {"am", {"Ebrima", "Nyala"}},
    };
    for (std::string_view code : {"hi", "bn", "ne", "si", "ta", "te", "mr", "gu", "pa", "kn",
                                  "ml", "or"}) {
      rows.push_back({code, {"Nirmala UI"}});
    }
    for (std::string_view code : {"th", "km", "lo"}) {
      rows.push_back({code, {"Leelawadee UI", "Tahoma"}});
    }
    for (std::string_view code : {"hy", "ka"}) rows.push_back({code, {"Sylfaen"}});
    for (std::string_view code : {"ar", "fa", "ur", "he", "ps"}) {
      rows.push_back({code, {"Tahoma", "Nirmala UI"}});
    }
    return rows;
  }();
  return table;
}

// The canonical language code. The interface locale is already canonical (it is one of the
// application's own); a locale handed in from elsewhere may still carry the old code for Hebrew,
// the only retired code among the languages that change anything here.
std::string CanonicalLanguage(const AppLocale& locale) {
  std::string language = platform::LowerAscii(locale.language);
  if (language == "iw") language = "he";
  return language;
}

bool IsTraditionalChinese(const AppLocale& locale) {
  using platform::EqualsIgnoringCase;
  // The script settles it whatever the region; without one, a locale for TW, HK or MO still counts
  // as Traditional.
  if (EqualsIgnoringCase(locale.script, "Hant")) return true;
  return EqualsIgnoringCase(locale.country, "TW") || EqualsIgnoringCase(locale.country, "HK") ||
         EqualsIgnoringCase(locale.country, "MO");
}

}  // namespace

Spacing SpacingFor(const std::optional<AppLocale>& locale) {
  if (!locale) return Spacing::kTracked;
  const std::string language = CanonicalLanguage(*locale);
  return std::find(kNaturalSpacingLanguages.begin(), kNaturalSpacingLanguages.end(), language) !=
                 kNaturalSpacingLanguages.end()
             ? Spacing::kNatural
             : Spacing::kTracked;
}

double Tracking(Spacing spacing, double letter_spacing) {
  return spacing == Spacing::kNatural ? 0.0 : letter_spacing;
}

double HeadingHeight(Spacing spacing) { return spacing == Spacing::kNatural ? 1.25 : 1.08; }

std::vector<std::string_view> FontFallback(const std::optional<AppLocale>& locale) {
  std::vector<std::string_view> fonts = {"Segoe UI"};
  if (locale) {
    const std::string language = CanonicalLanguage(*locale);
    if (language == "zh") {
      if (IsTraditionalChinese(*locale)) {
        fonts.insert(fonts.end(), {"Microsoft JhengHei UI", "Microsoft JhengHei"});
      } else {
        fonts.insert(fonts.end(), {"Microsoft YaHei UI", "Microsoft YaHei"});
      }
    }
    // Chinese has no row here, so the loop adds nothing to the fonts chosen above. For "ar" the
    // result is Segoe UI, Tahoma, Nirmala UI, Arial.
    for (const LanguageFonts& row : FontsByLanguage()) {
      if (row.language == language) fonts.insert(fonts.end(), row.fonts.begin(), row.fonts.end());
    }
  }
  fonts.push_back("Arial");
  return fonts;
}

}  // namespace kivovpn::app::ui
