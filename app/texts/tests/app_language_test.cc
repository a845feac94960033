#include "app/texts/app_language.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kivovpn::app {
namespace {

AppLanguage At(size_t index) { return static_cast<AppLanguage>(index); }

TEST(AppLanguage, EveryLanguageReadsBackFromItsStorageValue) {
  std::set<std::string_view> seen;
  for (size_t i = 0; i < kAppLanguageCount; ++i) {
    const std::string_view stored = StorageValue(At(i));
    EXPECT_TRUE(seen.insert(stored).second) << stored;
    EXPECT_EQ(FromStorage(stored), At(i)) << stored;
    EXPECT_EQ(Locale(At(i)).has_value(), i != 0) << stored;
  }
}

TEST(AppLanguage, KeepsTheListsOrderStorageValuesAndLocales) {
  struct Case {
    size_t index;
    AppLanguage language;
    std::string_view stored;
    AppLocale locale;
  };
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
    EXPECT_EQ(FromStorage(c.stored), c.expected) << (c.stored ? std::string(*c.stored) : "(none)");
  }
}

}  // namespace
}  // namespace kivovpn::app
