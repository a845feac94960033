#include "app/texts/app_language.h"

#include <algorithm>
#include <array>
#include <string>

namespace kivovpn::app {
namespace {

struct LanguageRow {
  AppLanguage language;
  std::string_view storage_value;
  AppLocale locale;
};

// In the enumeration's order, so a language's row is at its index.
constexpr std::array<LanguageRow, kAppLanguageCount> kLanguages = {{
    {AppLanguage::kSystem, "system", {"", "", ""}},
    {AppLanguage::kEnglish, "en", {"en", "", ""}},
    {AppLanguage::kSpanish, "es", {"es", "", ""}},
    {AppLanguage::kBrazilianPortuguese, "pt_BR", {"pt", "", "BR"}},
    {AppLanguage::kGerman, "de", {"de", "", ""}},
    {AppLanguage::kFrench, "fr", {"fr", "", ""}},
    {AppLanguage::kArabic, "ar", {"ar", "", ""}},
    {AppLanguage::kTurkish, "tr", {"tr", "", ""}},
    {AppLanguage::kJapanese, "ja", {"ja", "", ""}},
    {AppLanguage::kIndonesian, "id", {"id", "", ""}},
    {AppLanguage::kRussian, "ru", {"ru", "", ""}},
    {AppLanguage::kItalian, "it", {"it", "", ""}},
    {AppLanguage::kKorean, "ko", {"ko", "", ""}},
    {AppLanguage::kPolish, "pl", {"pl", "", ""}},
    {AppLanguage::kDutch, "nl", {"nl", "", ""}},
    {AppLanguage::kHindi, "hi", {"hi", "", ""}},
    {AppLanguage::kVietnamese, "vi", {"vi", "", ""}},
    {AppLanguage::kUkrainian, "uk", {"uk", "", ""}},
    {AppLanguage::kThai, "th", {"th", "", ""}},
    {AppLanguage::kSimplifiedChinese, "zh_Hans", {"zh", "Hans", ""}},
    {AppLanguage::kTraditionalChinese, "zh_Hant", {"zh", "Hant", ""}},
    {AppLanguage::kPersian, "fa", {"fa", "", ""}},
    {AppLanguage::kUrdu, "ur", {"ur", "", ""}},
    {AppLanguage::kFilipino, "fil", {"fil", "", ""}},
    {AppLanguage::kMalay, "ms", {"ms", "", ""}},
    {AppLanguage::kRomanian, "ro", {"ro", "", ""}},
    {AppLanguage::kCzech, "cs", {"cs", "", ""}},
    {AppLanguage::kSwedish, "sv", {"sv", "", ""}},
    {AppLanguage::kDanish, "da", {"da", "", ""}},
    {AppLanguage::kNorwegian, "nb", {"nb", "", ""}},
    {AppLanguage::kGreek, "el", {"el", "", ""}},
    {AppLanguage::kBengali, "bn", {"bn", "", ""}},
    {AppLanguage::kSwahili, "sw", {"sw", "", ""}},
    {AppLanguage::kBurmese, "my", {"my", "", ""}},
    {AppLanguage::kKhmer, "km", {"km", "", ""}},
    {AppLanguage::kUzbek, "uz", {"uz", "Latn", ""}},
    {AppLanguage::kNepali, "ne", {"ne", "", ""}},
    {AppLanguage::kSinhala, "si", {"si", "", ""}},
    {AppLanguage::kTamil, "ta", {"ta", "", ""}},
    {AppLanguage::kTelugu, "te", {"te", "", ""}},
    {AppLanguage::kMarathi, "mr", {"mr", "", ""}},
    {AppLanguage::kGujarati, "gu", {"gu", "", ""}},
    {AppLanguage::kHausa, "ha", {"ha", "Latn", ""}},
    {AppLanguage::kAmharic, "am", {"am", "", ""}},
    {AppLanguage::kHungarian, "hu", {"hu", "", ""}},
    {AppLanguage::kBulgarian, "bg", {"bg", "", ""}},
    {AppLanguage::kFinnish, "fi", {"fi", "", ""}},
    {AppLanguage::kSlovak, "sk", {"sk", "", ""}},
    {AppLanguage::kCroatian, "hr", {"hr", "", ""}},
    {AppLanguage::kSerbian, "sr", {"sr", "Cyrl", ""}},
    {AppLanguage::kHebrew, "he", {"he", "", ""}},
    {AppLanguage::kPunjabi, "pa", {"pa", "Guru", ""}},
    {AppLanguage::kKannada, "kn", {"kn", "", ""}},
    {AppLanguage::kMalayalam, "ml", {"ml", "", ""}},
    {AppLanguage::kOdia, "or", {"or", "", ""}},
    {AppLanguage::kPashto, "ps", {"ps", "", ""}},
    {AppLanguage::kLithuanian, "lt", {"lt", "", ""}},
    {AppLanguage::kLatvian, "lv", {"lv", "", ""}},
    {AppLanguage::kEstonian, "et", {"et", "", ""}},
    {AppLanguage::kSlovenian, "sl", {"sl", "", ""}},
    {AppLanguage::kAlbanian, "sq", {"sq", "", ""}},
    {AppLanguage::kKazakh, "kk", {"kk", "", ""}},
    {AppLanguage::kAzerbaijani, "az", {"az", "Latn", ""}},
    {AppLanguage::kArmenian, "hy", {"hy", "", ""}},
    {AppLanguage::kGeorgian, "ka", {"ka", "", ""}},
    {AppLanguage::kLao, "lo", {"lo", "", ""}},
    {AppLanguage::kMalagasy, "mg", {"mg", "", ""}},
    {AppLanguage::kSomali, "so", {"so", "", ""}},
    {AppLanguage::kYoruba, "yo", {"yo", "", ""}},
    {AppLanguage::kIgbo, "ig", {"ig", "", ""}},
    {AppLanguage::kKinyarwanda, "rw", {"rw", "", ""}},
}};

static_assert(static_cast<size_t>(AppLanguage::kKinyarwanda) + 1 == kAppLanguageCount);

constexpr bool RowsFollowTheEnumeration() {
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (static_cast<size_t>(kLanguages[i].language) != i) return false;
  }
  return true;
}
static_assert(RowsFollowTheEnumeration());

struct Alias {
  std::string_view text;
  AppLanguage language;
};

// Codes written by older versions or by other conventions for a language we keep another way.
constexpr Alias kAliases[] = {
    {"pt", AppLanguage::kBrazilianPortuguese},   {"no", AppLanguage::kNorwegian},
    {"tl", AppLanguage::kFilipino},              {"iw", AppLanguage::kHebrew},
    {"pa_Guru", AppLanguage::kPunjabi},          {"az_Latn", AppLanguage::kAzerbaijani},
    {"uz_Latn", AppLanguage::kUzbek},            {"sr_Cyrl", AppLanguage::kSerbian},
    {"ha_Latn", AppLanguage::kHausa},            {"zh", AppLanguage::kSimplifiedChinese},
    {"zh_TW", AppLanguage::kTraditionalChinese}, {"zh_HK", AppLanguage::kTraditionalChinese},
    {"zh_MO", AppLanguage::kTraditionalChinese}, {"zh_CN", AppLanguage::kSimplifiedChinese},
    {"zh_SG", AppLanguage::kSimplifiedChinese},
};

const LanguageRow& RowOf(AppLanguage language) {
  return kLanguages[static_cast<size_t>(language)];
}

}  // namespace

std::string_view StorageValue(AppLanguage language) { return RowOf(language).storage_value; }

std::optional<AppLocale> Locale(AppLanguage language) {
  if (language == AppLanguage::kSystem) return std::nullopt;
  return RowOf(language).locale;
}

AppLanguage FromStorage(std::optional<std::string_view> stored) {
  if (!stored) return AppLanguage::kSystem;
  std::string text(*stored);
  std::replace(text.begin(), text.end(), '-', '_');
  for (const Alias& alias : kAliases) {
    if (text == alias.text) return alias.language;
  }
  for (const LanguageRow& row : kLanguages) {
    if (text == row.storage_value) return row.language;
  }
  return AppLanguage::kSystem;
}

}  // namespace kivovpn::app
