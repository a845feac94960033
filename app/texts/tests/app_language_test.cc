/*
 * Pins the table of app languages and the lookups built on it. Stored settings and platform
 * locales take separate paths: FromStorage matches exact values and aliases and otherwise gives
 * the system choice, while FromLocale weighs language, script and region and otherwise gives
 * French. IsSupported is stricter in one way and looser in another, as it looks at the language
 * code alone. The remaining tests fix the names, flags, directions, sort keys and picker order.
 * The loops walk the enumeration by number, so they rely on its values running without gaps from 0
 * to kAppLanguageCount.
 */
#include "app/texts/app_language.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace kivovpn::app {
namespace {

// The cast checks no range, so an index must stay below kAppLanguageCount to name a language.
AppLanguage At(size_t index) { return static_cast<AppLanguage>(index); }

// Writing a choice and reading it back must give the same choice. This covers the whole
// enumeration, so a language added without a storage value of its own fails here.
TEST(AppLanguage, EveryLanguageReadsBackFromItsStorageValue) {
  std::set<std::string_view> seen;
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    const std::string_view stored = StorageValue(At(i));
    // The insertion reports false for a value already seen, which catches two languages sharing
    // one storage value. Reading back could then return just one of them.
    EXPECT_TRUE(seen.insert(stored).second) << stored;
    EXPECT_EQ(FromStorage(stored), At(i)) << stored;
    // The entry at index 0 must have no locale, and the rest must have one, which lets other code
    // dereference the result from index 1 on.
    EXPECT_EQ(Locale(At(i)).has_value(), i != 0) << stored;
  }
}

// The written-out numbers catch a moved or inserted entry: a language added ahead of Kinyarwanda,
// for example, shifts it from 70 to 71.
TEST(AppLanguage, KeepsTheListsOrderStorageValuesAndLocales) {
  struct Case {
    size_t index;
    AppLanguage language;
    std::string_view stored;
    AppLocale locale;
  };
  // A locale can say more than its storage value: Uzbek is stored as plain "uz", yet its locale
  // carries the script Latn. Deriving one from the other would lose that.
  const Case cases[] = {
      {1, AppLanguage::kEnglish, "en", {"en", "", ""}},
      {3, AppLanguage::kBrazilianPortuguese, "pt_BR", {"pt", "", "BR"}},
      {5, AppLanguage::kFrench, "fr", {"fr", "", ""}},
      {19, AppLanguage::kSimplifiedChinese, "zh_Hans", {"zh", "Hans", ""}},
      {20, AppLanguage::kTraditionalChinese, "zh_Hant", {"zh", "Hant", ""}},
      {23, AppLanguage::kFilipino, "fil", {"fil", "", ""}},
      {29, AppLanguage::kNorwegian, "nb", {"nb", "", ""}},
      {35, AppLanguage::kUzbek, "uz", {"uz", "Latn", ""}},
      {42, AppLanguage::kHausa, "ha", {"ha", "Latn", ""}},
      {49, AppLanguage::kSerbian, "sr", {"sr", "Cyrl", ""}},
      {50, AppLanguage::kHebrew, "he", {"he", "", ""}},
      {51, AppLanguage::kPunjabi, "pa", {"pa", "Guru", ""}},
      {54, AppLanguage::kOdia, "or", {"or", "", ""}},
      {62, AppLanguage::kAzerbaijani, "az", {"az", "Latn", ""}},
      {70, AppLanguage::kKinyarwanda, "rw", {"rw", "", ""}},
  };
  EXPECT_EQ(StorageValue(AppLanguage::kSystem), "system");
  for (const Case& c : cases) {
    EXPECT_EQ(At(c.index), c.language) << c.stored;
    EXPECT_EQ(StorageValue(c.language), c.stored);
    EXPECT_EQ(Locale(c.language), c.locale) << c.stored;
  }
}

TEST(AppLanguage, FromStorageUnderstandsAliasesAndFollowsTheSystemOtherwise) {
  struct Case {
    std::optional<std::string_view> stored;
    AppLanguage expected;
  };
  // Aliases are whole strings, not patterns: "zh_HK" is known, but "en_US" gives the system choice
  // although "en" is a language. The last row passes its length explicitly to keep the NUL inside
  // the view; built from the bare literal, it would end after two characters and match "en".
  const Case cases[] = {
      {std::nullopt, AppLanguage::kSystem},
      {"", AppLanguage::kSystem},
      {"system", AppLanguage::kSystem},
      {"pt", AppLanguage::kBrazilianPortuguese},
      {"pt-BR", AppLanguage::kBrazilianPortuguese},
      {"no", AppLanguage::kNorwegian},
      {"tl", AppLanguage::kFilipino},
      {"iw", AppLanguage::kHebrew},
      {"pa-Guru", AppLanguage::kPunjabi},
      {"az_Latn", AppLanguage::kAzerbaijani},
      {"uz-Latn", AppLanguage::kUzbek},
      {"sr_Cyrl", AppLanguage::kSerbian},
      {"ha_Latn", AppLanguage::kHausa},
      {"zh", AppLanguage::kSimplifiedChinese},
      {"zh-TW", AppLanguage::kTraditionalChinese},
      {"zh_HK", AppLanguage::kTraditionalChinese},
      {"zh_MO", AppLanguage::kTraditionalChinese},
      {"zh_CN", AppLanguage::kSimplifiedChinese},
      {"zh-SG", AppLanguage::kSimplifiedChinese},
      {"zh-Hant", AppLanguage::kTraditionalChinese},
      // Exact and case-sensitive: nothing is trimmed, folded or cut to its language.
      {"EN", AppLanguage::kSystem},
      {"System", AppLanguage::kSystem},
      {"zh_tw", AppLanguage::kSystem},
      {"pt_br", AppLanguage::kSystem},
      {"en_US", AppLanguage::kSystem},
      {" en", AppLanguage::kSystem},
      {"sr_Latn", AppLanguage::kSystem},
      {std::string_view("en\0", 3), AppLanguage::kSystem},
  };
  for (const Case& c : cases) {
    // The message dereferences the value only when there is one, so the nullopt row can still be
    // named in a failure.
    EXPECT_EQ(FromStorage(c.stored), c.expected) << (c.stored ? std::string(*c.stored) : "(none)");
  }
}

TEST(AppLanguage, KnowsNativeNamesFlagsAndDirection) {
  struct Case {
    AppLanguage language;
    std::string_view native_name;
    std::string_view flag;
    bool right_to_left;
  };
  // Direction belongs to the language and not to its flag or region, so it is listed separately.
  // The system entry has an empty flag code and counts as left to right.
  const Case cases[] = {
      {AppLanguage::kSystem, "Système", "", false},
      {AppLanguage::kEnglish, "English", "GB", false},
      {AppLanguage::kBrazilianPortuguese, "Português (Brasil)", "BR", false},
      {AppLanguage::kArabic, "العربية", "SA", true},
      {AppLanguage::kSimplifiedChinese, "简体中文", "CN", false},
      {AppLanguage::kTraditionalChinese, "繁體中文", "TW", false},
      {AppLanguage::kPersian, "فارسی", "IR", true},
      {AppLanguage::kUrdu, "اردو", "PK", true},
      {AppLanguage::kNorwegian, "Norsk bokmål", "NO", false},
      {AppLanguage::kUzbek, "O‘zbekcha", "UZ", false},
      {AppLanguage::kTamil, "தமிழ்", "IN", false},
      {AppLanguage::kHausa, "Hausa", "NG", false},
      {AppLanguage::kSerbian, "Српски", "RS", false},
      {AppLanguage::kHebrew, "עברית", "IL", true},
      {AppLanguage::kOdia, "ଓଡ଼ିଆ", "IN", false},
      {AppLanguage::kPashto, "پښتو", "AF", true},
      {AppLanguage::kAzerbaijani, "Azərbaycanca", "AZ", false},
      {AppLanguage::kYoruba, "Yorùbá", "NG", false},
      {AppLanguage::kKinyarwanda, "Ikinyarwanda", "RW", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativeName(c.language), c.native_name);
    EXPECT_EQ(FlagCountryCode(c.language), c.flag) << c.native_name;
    EXPECT_EQ(IsRightToLeft(c.language), c.right_to_left) << c.native_name;
  }
  // Each true adds one to the sum. The table above already holds five right-to-left languages, so
  // a total of 5 proves that no language left out of the table is marked so.
  size_t right_to_left = 0;
  for (size_t i = 0; i < kAppLanguageCount; ++i) right_to_left += IsRightToLeft(At(i));
  EXPECT_EQ(right_to_left, 5u);
}

// The folding has limits that the picker's order depends on: the Azerbaijani ə and the Uzbek ‘
// stay, and the Russian й and Greek ά keep their marks, while the Czech and Vietnamese names lose
// theirs.
TEST(AppLanguage, SortKeysFoldAccentsAndLowerCase) {
  EXPECT_EQ(NativeSortKey(AppLanguage::kCzech), u"cestina");
  EXPECT_EQ(NativeSortKey(AppLanguage::kTurkish), u"turkce");
  EXPECT_EQ(NativeSortKey(AppLanguage::kVietnamese), u"tieng viet");
  EXPECT_EQ(NativeSortKey(AppLanguage::kAzerbaijani), u"azərbaycanca");
  EXPECT_EQ(NativeSortKey(AppLanguage::kUzbek), u"o‘zbekcha");
  EXPECT_EQ(NativeSortKey(AppLanguage::kRussian), u"русский");
  EXPECT_EQ(NativeSortKey(AppLanguage::kGreek), u"ελληνικά");
}

TEST(AppLanguage, SortedValuesGiveThePickersOrder) {
  // The order follows the native names, not the codes: "fi" stands between "so" and "sv" because
  // Suomi sorts between Soomaali and Svenska. The system choice is the exception, as its name
  // Système would otherwise come after Svenska; it is held in first place.
  const std::string_view expected[] = {
      "system", "az", "id",    "ms", "cs", "da", "de", "et", "en",      "es",      "fil", "fr",
      "ha",     "hr", "ig",    "rw", "it", "sw", "lv", "lt", "hu",      "mg",      "nl",  "nb",
      "uz",     "pl", "pt_BR", "ro", "sq", "sk", "sl", "so", "fi",      "sv",      "vi",  "tr",
      "yo",     "el", "bg",    "ru", "sr", "uk", "kk", "hy", "he",      "ur",      "ar",  "fa",
      "ps",     "ne", "mr",    "hi", "bn", "pa", "gu", "or", "ta",      "te",      "kn",  "ml",
      "si",     "th", "lo",    "my", "ka", "am", "km", "ja", "zh_Hans", "zh_Hant", "ko",
  };
  const std::span<const AppLanguage> sorted = SortedValues();
  // This has to stop the test on a mismatch, because the loop below indexes the expected array by
  // positions in the sorted one and could read past its end.
  ASSERT_EQ(sorted.size(), std::size(expected));
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(StorageValue(sorted[i]), expected[i]) << "position " << i;
  }
}

// The result must be a language that can be shown at once, so an absent, malformed or unmatched
// locale gives French and not the system choice, which would lead back to the same question.
TEST(AppLanguage, FromLocaleChoosesALanguageAndNeverTheSystem) {
  struct Case {
    std::optional<std::string_view> locale;
    AppLanguage expected;
  };
  // A named script outweighs the region: "pa-PK" gives French, but "pa-Guru-PK" gives Punjabi, and
  // "zh-Hans-HK" stays Simplified although "zh-HK" alone is Traditional. In "zh-Latn-TW" the
  // script settles neither Chinese form, so the region decides. Related languages are not merged:
  // "nn" does not become Norwegian, nor "yue-HK" Chinese.
  const Case cases[] = {
      {std::nullopt, AppLanguage::kFrench},
      {"C", AppLanguage::kFrench},
      {"POSIX", AppLanguage::kFrench},
      {"", AppLanguage::kFrench},
      {"system", AppLanguage::kFrench},
      {"en", AppLanguage::kEnglish},
      {"en-US", AppLanguage::kEnglish},
      {"de-Latn-DE", AppLanguage::kGerman},
      {"sr", AppLanguage::kSerbian},
      {"sr-Cyrl-RS", AppLanguage::kSerbian},
      {"sr-Latn", AppLanguage::kFrench},
      {"pa-PK", AppLanguage::kFrench},
      {"pa-Guru-PK", AppLanguage::kPunjabi},
      {"pa-Arab", AppLanguage::kFrench},
      {"pa-IN", AppLanguage::kPunjabi},
      {"uz-AF", AppLanguage::kFrench},
      {"uz-Latn-AF", AppLanguage::kUzbek},
      {"uz-UZ", AppLanguage::kUzbek},
      {"az-IR", AppLanguage::kFrench},
      {"az-latn", AppLanguage::kAzerbaijani},
      {"ha-Latn-NG", AppLanguage::kHausa},
      {"zh", AppLanguage::kSimplifiedChinese},
      {"zh-SG", AppLanguage::kSimplifiedChinese},
      {"zh-CN", AppLanguage::kSimplifiedChinese},
      {"zh-HK", AppLanguage::kTraditionalChinese},
      {"zh-TW", AppLanguage::kTraditionalChinese},
      {"zh-MO", AppLanguage::kTraditionalChinese},
      {"zh-Hant", AppLanguage::kTraditionalChinese},
      {"zh-hant-CN", AppLanguage::kTraditionalChinese},
      {"zh-Hans-HK", AppLanguage::kSimplifiedChinese},
      {"zh-Latn-TW", AppLanguage::kTraditionalChinese},
      {"nn", AppLanguage::kFrench},
      {"no", AppLanguage::kNorwegian},
      {"nb-NO", AppLanguage::kNorwegian},
      {"pt-PT", AppLanguage::kBrazilianPortuguese},
      {"pt", AppLanguage::kBrazilianPortuguese},
      {"iw", AppLanguage::kHebrew},
      {"in", AppLanguage::kIndonesian},
      {"tl", AppLanguage::kFilipino},
      {"mo", AppLanguage::kRomanian},
      {"my-BU", AppLanguage::kBurmese},
      {"FR_ca", AppLanguage::kFrench},
      {"ar-EG", AppLanguage::kArabic},
      {"ja-JP-u-ca-japanese", AppLanguage::kJapanese},
      {"xx", AppLanguage::kFrench},
      {"yue-HK", AppLanguage::kFrench},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromLocale(c.locale), c.expected) << (c.locale ? std::string(*c.locale) : "(none)");
  }
}

TEST(AppLanguage, IsSupportedComparesTheCanonicalLanguageOnly) {
  struct Case {
    std::string_view locale;
    bool supported;
  };
  // Support is not the same as what FromLocale would choose. "sr-Latn" counts as supported because
  // its script is ignored, though FromLocale gives French for it; "no" and "tl" do not count,
  // though FromLocale maps them to Norwegian and Filipino. Retired codes do count once replaced,
  // as "iw-IL" shows.
  const Case cases[] = {
      {"fr", true},    {"en-GB", true},   {"pt-PT", true},  {"zh-Hant-TW", true}, {"sr-Latn", true},
      {"iw-IL", true}, {"in", true},      {"fil-PH", true}, {"nb", true},         {"rw", true},
      {"no", false},   {"nn", false},     {"tl", false},    {"xx", false},        {"C", false},
      {"", false},     {"system", false}, {"EN", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSupported(c.locale), c.supported) << c.locale;
}

// The tag is built from the locale, not from the storage value: Serbian is stored as "sr" but
// tagged "sr-Cyrl". Empty parts leave no stray hyphen, so French is just "fr".
TEST(AppLanguage, LanguageTagsUseHyphens) {
  EXPECT_EQ(LanguageTagOf(*Locale(AppLanguage::kBrazilianPortuguese)), "pt-BR");
  EXPECT_EQ(LanguageTagOf(*Locale(AppLanguage::kSimplifiedChinese)), "zh-Hans");
  EXPECT_EQ(LanguageTagOf(*Locale(AppLanguage::kSerbian)), "sr-Cyrl");
  EXPECT_EQ(LanguageTagOf(*Locale(AppLanguage::kFrench)), "fr");
}

}  // namespace
}  // namespace kivovpn::app
