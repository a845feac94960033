// Letter spacing, heading height, the type scale and the fonts behind "Archivo", by locale.
#include "app/ui/locale_typography.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "app/ui/type_scale.h"

namespace kivovpn::app::ui {
namespace {

using Fonts = std::vector<std::string_view>;

// One row of the spacing table. An empty locale stands for no language chosen, which is different
// from a locale whose script and country are empty strings.
struct SpacingCase {
  std::optional<AppLocale> locale;
  Spacing expected;
};

// Checks the rule from two sides: hand-picked locales cover forms such as a retired code or upper
// case, then a walk over the application's own languages catches one added without a decision on
// its spacing.
TEST(LocaleTypography, TrackingAndHeadingHeightFollowTheScript) {
  const SpacingCase cases[] = {
      {std::nullopt, Spacing::kTracked},  // no locale: the design's spacing
      {AppLocale{"fr", "", ""}, Spacing::kTracked},
      {AppLocale{"en", "", ""}, Spacing::kTracked},
      {AppLocale{"pt", "", "BR"}, Spacing::kTracked},
      {AppLocale{"hy", "", ""}, Spacing::kTracked},  // own fonts, but tracked
      {AppLocale{"ar", "", ""}, Spacing::kNatural},
      {AppLocale{"he", "", ""}, Spacing::kNatural},
      {AppLocale{"iw", "", ""}, Spacing::kNatural},  // the retired code for Hebrew
      {AppLocale{"zh", "Hant", ""}, Spacing::kNatural},
      {AppLocale{"ZH", "", "CN"}, Spacing::kNatural},  // codes compare without case
      {AppLocale{"pa", "Arab", "PK"}, Spacing::kNatural},
      {AppLocale{"lo", "", ""}, Spacing::kNatural},
      {AppLocale{"or", "", ""}, Spacing::kNatural},
  };
  for (const SpacingCase& c : cases) {
    // The label holds the language alone, so a failing "zh" row does not say whether its script or
    // its country was at fault.
    const std::string label = c.locale ? std::string(c.locale->language) : "none";
    EXPECT_EQ(SpacingFor(c.locale), c.expected) << label;
  }
  // Every natural-spacing language, and nothing else among the application's languages.
  const std::vector<std::string_view> natural = {
      "ar", "fa", "ur", "hi", "th", "ja", "ko", "zh", "bn", "my", "km", "ne", "si",
      "ta", "te", "mr", "gu", "am", "he", "pa", "kn", "ml", "or", "ps", "lo"};
  // Counts the application's languages found in the list. Without it, a listed language that the
  // application lacks would go unnoticed, since the loop below never looks it up.
  int natural_count = 0;
  // Starts at 1, leaving out value 0 of the enum. Each later value must give a locale, or the test
  // stops before reading through an empty one.
  for (size_t index = 1; index < kAppLanguageCount; ++index) {
    const auto locale = Locale(static_cast<AppLanguage>(index));
    ASSERT_TRUE(locale);
    // Compares the language code alone and with its case, so codes in the list must be spelled as
    // Locale() gives them.
    const bool listed = std::find(natural.begin(), natural.end(), locale->language) != natural.end();
    EXPECT_EQ(SpacingFor(locale), listed ? Spacing::kNatural : Spacing::kTracked)
        << locale->language;
    natural_count += listed ? 1 : 0;
  }
  // The list has 25 codes: 24 match one language each and "zh" matches two, so 24 + 2 = 26. Adding
  // a natural-spacing language to the application means changing both the list and this number.
  EXPECT_EQ(natural_count, 26);  // both Chinese languages are "zh"

  const double design_spacings[] = {-1.1, -0.8, -0.25, 0.5};
  for (double spacing : design_spacings) {
    // Exact comparison of doubles is sound here, because tracked text must get the design's value
    // back unchanged, not a computed one.
    EXPECT_EQ(Tracking(Spacing::kTracked, spacing), spacing);
    EXPECT_EQ(Tracking(Spacing::kNatural, spacing), 0.0);
  }
  EXPECT_EQ(HeadingHeight(Spacing::kTracked), 1.08);
  EXPECT_EQ(HeadingHeight(Spacing::kNatural), 1.25);
}

// Size and weight must stay the same in both spacings. Natural spacing sets letter spacing to 0,
// so the large label goes from 0.1 to 0, and gives the three headlines one height, 1.25, in place
// of their own 1.05, 1.1 and 1.16. Title, body and label heights do not move.
TEST(LocaleTypography, TypeScaleDropsItsSpacingForNaturalScripts) {
  struct Case {
    TextRole role;
    TextStyleMetrics tracked;
    TextStyleMetrics natural;
  };
  const Case cases[] = {
      {TextRole::kHeadlineLarge, {52, 700, -2.2, 1.05}, {52, 700, 0, 1.25}},
      {TextRole::kHeadlineMedium, {36, 700, -1.3, 1.1}, {36, 700, 0, 1.25}},
      {TextRole::kHeadlineSmall, {28, 700, -0.75, 1.16}, {28, 700, 0, 1.25}},
      {TextRole::kTitleLarge, {21, 700, 0, 1}, {21, 700, 0, 1}},
      {TextRole::kBodyLarge, {15, 400, 0, 1.5}, {15, 400, 0, 1.5}},
      {TextRole::kBodyMedium, {14, 400, 0, 1.5}, {14, 400, 0, 1.5}},
      {TextRole::kLabelLarge, {14, 700, 0.1, 1}, {14, 700, 0, 1}},
  };
  for (const Case& c : cases) {
    for (const auto& [spacing, expected] :
         {std::pair{Spacing::kTracked, c.tracked}, std::pair{Spacing::kNatural, c.natural}}) {
      const TextStyleMetrics style = TextStyleFor(c.role, spacing);
      // The role's number in the enum marks the failing row; it does not tell which of the two
      // spacings failed.
      const int row = static_cast<int>(c.role);
      EXPECT_EQ(style.size, expected.size) << row;
      EXPECT_EQ(style.weight, expected.weight) << row;
      EXPECT_EQ(style.letter_spacing, expected.letter_spacing) << row;
      EXPECT_EQ(style.line_height, expected.line_height) << row;
    }
  }
}

TEST(LocaleTypography, FontFallbackByLanguage) {
  struct Case {
    std::optional<AppLocale> locale;
    Fonts fonts;
  };
  // Order counts, as the lists are compared element by element: "Segoe UI" opens each one, "Arial"
  // closes it, and the fonts for the script stand between. Chinese needs several rows because
  // script or country picks the Traditional or Simplified fonts, and "mo" shows that the country's
  // case does not matter.
  const Case cases[] = {
      {std::nullopt, {"Segoe UI", "Arial"}},
      {AppLocale{"fr", "", ""}, {"Segoe UI", "Arial"}},
      {AppLocale{"zh", "", "TW"},  // Traditional by its region alone
       {"Segoe UI", "Microsoft JhengHei UI", "Microsoft JhengHei", "Arial"}},
      {AppLocale{"zh", "", "HK"},
       {"Segoe UI", "Microsoft JhengHei UI", "Microsoft JhengHei", "Arial"}},
      {AppLocale{"zh", "", "mo"},
       {"Segoe UI", "Microsoft JhengHei UI", "Microsoft JhengHei", "Arial"}},
      {AppLocale{"zh", "Hant", ""},
       {"Segoe UI", "Microsoft JhengHei UI", "Microsoft JhengHei", "Arial"}},
      {AppLocale{"zh", "", ""}, {"Segoe UI", "Microsoft YaHei UI", "Microsoft YaHei", "Arial"}},
      {AppLocale{"zh", "Hans", ""},
       {"Segoe UI", "Microsoft YaHei UI", "Microsoft YaHei", "Arial"}},
      {AppLocale{"zh", "", "SG"}, {"Segoe UI", "Microsoft YaHei UI", "Microsoft YaHei", "Arial"}},
      {AppLocale{"ja", "", ""}, {"Segoe UI", "Yu Gothic UI", "Meiryo", "Arial"}},
      {AppLocale{"ko", "", ""}, {"Segoe UI", "Malgun Gothic", "Arial"}},
      {AppLocale{"hi", "", ""}, {"Segoe UI", "Nirmala UI", "Arial"}},
      {AppLocale{"or", "", ""}, {"Segoe UI", "Nirmala UI", "Arial"}},
      {AppLocale{"km", "", ""}, {"Segoe UI", "Leelawadee UI", "Tahoma", "Arial"}},
      {AppLocale{"my", "", ""}, {"Segoe UI", "Myanmar Text", "Arial"}},
      {AppLocale{"am", "", ""}, {"Segoe UI", "Ebrima", "Nyala", "Arial"}},
      {AppLocale{"ka", "", ""}, {"Segoe UI", "Sylfaen", "Arial"}},
      {AppLocale{"ps", "", ""}, {"Segoe UI", "Tahoma", "Nirmala UI", "Arial"}},
      {AppLocale{"iw", "", ""}, {"Segoe UI", "Tahoma", "Nirmala UI", "Arial"}},
      {AppLocale{"sw", "", ""}, {"Segoe UI", "Arial"}},
  };
  for (const Case& c : cases) {
    // All three parts are needed to tell the Chinese rows apart; an empty script leaves two
    // underscores, as in "zh__TW".
    const std::string label =
        c.locale ? std::string(c.locale->language) + "_" + std::string(c.locale->script) + "_" +
                       std::string(c.locale->country)
                 : "none";
    EXPECT_EQ(FontFallback(c.locale), c.fonts) << label;
  }
}

}  // namespace
}  // namespace kivovpn::app::ui
