/*
 * Turns an offered language into its stored text, locale, native name, flag and writing direction,
 * and turns stored texts and platform locales back into a language. The outward answers read one
 * compile-time table by the enumeration's value, so its order is checked when compiling. On the
 * way back, FromStorage matches whole texts and ends at kSystem, while FromLocale parses a tag,
 * hands its language code to FromStorage and turns a kSystem answer into French. SortedValues
 * orders the picker once and keeps the result.
 */
#include "app/texts/app_language.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <string>

#include "app/texts/language_tag.h"

namespace kivovpn::app {
namespace {

// The views point at string literals, so one handed to a caller never dangles. Naming a script in
// a row's locale also makes FromLocale refuse tags in another script.
struct LanguageRow {
  AppLanguage language;
  std::string_view storage_value;
  AppLocale locale;
  std::string_view native_name;
  std::string_view flag;
  bool right_to_left;
};

constexpr bool kLtr = false;
constexpr bool kRtl = true;

// In the enumeration's order, so a language's row is at its index.
constexpr std::array<LanguageRow, kAppLanguageCount> kLanguages = {{
    {AppLanguage::kSystem, "system", {"", "", ""}, "Système", "", kLtr},
    {AppLanguage::kEnglish, "en", {"en", "", ""}, "English", "GB", kLtr},
    {AppLanguage::kSpanish, "es", {"es", "", ""}, "Español", "ES", kLtr},
    {AppLanguage::kBrazilianPortuguese,
     "pt_BR",
     {"pt", "", "BR"},
     "Português (Brasil)",
     "BR",
     kLtr},
    {AppLanguage::kGerman, "de", {"de", "", ""}, "Deutsch", "DE", kLtr},
    {AppLanguage::kFrench, "fr", {"fr", "", ""}, "Français", "FR", kLtr},
    {AppLanguage::kArabic, "ar", {"ar", "", ""}, "العربية", "SA", kRtl},
    {AppLanguage::kTurkish, "tr", {"tr", "", ""}, "Türkçe", "TR", kLtr},
    {AppLanguage::kJapanese, "ja", {"ja", "", ""}, "日本語", "JP", kLtr},
    {AppLanguage::kIndonesian, "id", {"id", "", ""}, "Bahasa Indonesia", "ID", kLtr},
    {AppLanguage::kRussian, "ru", {"ru", "", ""}, "Русский", "RU", kLtr},
    {AppLanguage::kItalian, "it", {"it", "", ""}, "Italiano", "IT", kLtr},
    {AppLanguage::kKorean, "ko", {"ko", "", ""}, "한국어", "KR", kLtr},
    {AppLanguage::kPolish, "pl", {"pl", "", ""}, "Polski", "PL", kLtr},
    {AppLanguage::kDutch, "nl", {"nl", "", ""}, "Nederlands", "NL", kLtr},
    {AppLanguage::kHindi, "hi", {"hi", "", ""}, "हिन्दी", "IN", kLtr},
    {AppLanguage::kVietnamese, "vi", {"vi", "", ""}, "Tiếng Việt", "VN", kLtr},
    {AppLanguage::kUkrainian, "uk", {"uk", "", ""}, "Українська", "UA", kLtr},
    {AppLanguage::kThai, "th", {"th", "", ""}, "ไทย", "TH", kLtr},
    {AppLanguage::kSimplifiedChinese, "zh_Hans", {"zh", "Hans", ""}, "简体中文", "CN", kLtr},
    {AppLanguage::kTraditionalChinese, "zh_Hant", {"zh", "Hant", ""}, "繁體中文", "TW", kLtr},
    {AppLanguage::kPersian, "fa", {"fa", "", ""}, "فارسی", "IR", kRtl},
    {AppLanguage::kUrdu, "ur", {"ur", "", ""}, "اردو", "PK", kRtl},
    {AppLanguage::kFilipino, "fil", {"fil", "", ""}, "Filipino", "PH", kLtr},
    {AppLanguage::kMalay, "ms", {"ms", "", ""}, "Bahasa Melayu", "MY", kLtr},
    {AppLanguage::kRomanian, "ro", {"ro", "", ""}, "Română", "RO", kLtr},
    {AppLanguage::kCzech, "cs", {"cs", "", ""}, "Čeština", "CZ", kLtr},
    {AppLanguage::kSwedish, "sv", {"sv", "", ""}, "Svenska", "SE", kLtr},
    {AppLanguage::kDanish, "da", {"da", "", ""}, "Dansk", "DK", kLtr},
    {AppLanguage::kNorwegian, "nb", {"nb", "", ""}, "Norsk bokmål", "NO", kLtr},
    {AppLanguage::kGreek, "el", {"el", "", ""}, "Ελληνικά", "GR", kLtr},
    {AppLanguage::kBengali, "bn", {"bn", "", ""}, "বাংলা", "BD", kLtr},
    {AppLanguage::kSwahili, "sw", {"sw", "", ""}, "Kiswahili", "KE", kLtr},
    {AppLanguage::kBurmese, "my", {"my", "", ""}, "မြန်မာ", "MM", kLtr},
    {AppLanguage::kKhmer, "km", {"km", "", ""}, "ខ្មែរ", "KH", kLtr},
    {AppLanguage::kUzbek, "uz", {"uz", "Latn", ""}, "O‘zbekcha", "UZ", kLtr},
    {AppLanguage::kNepali, "ne", {"ne", "", ""}, "नेपाली", "NP", kLtr},
    {AppLanguage::kSinhala, "si", {"si", "", ""}, "සිංහල", "LK", kLtr},
    {AppLanguage::kTamil, "ta", {"ta", "", ""}, "தமிழ்", "IN", kLtr},
    {AppLanguage::kTelugu, "te", {"te", "", ""}, "తెలుగు", "IN", kLtr},
    {AppLanguage::kMarathi, "mr", {"mr", "", ""}, "मराठी", "IN", kLtr},
    {AppLanguage::kGujarati, "gu", {"gu", "", ""}, "ગુજરાતી", "IN", kLtr},
    {AppLanguage::kHausa, "ha", {"ha", "Latn", ""}, "Hausa", "NG", kLtr},
    {AppLanguage::kAmharic, "am", {"am", "", ""}, "አማርኛ", "ET", kLtr},
    {AppLanguage::kHungarian, "hu", {"hu", "", ""}, "Magyar", "HU", kLtr},
    {AppLanguage::kBulgarian, "bg", {"bg", "", ""}, "Български", "BG", kLtr},
    {AppLanguage::kFinnish, "fi", {"fi", "", ""}, "Suomi", "FI", kLtr},
    {AppLanguage::kSlovak, "sk", {"sk", "", ""}, "Slovenčina", "SK", kLtr},
    {AppLanguage::kCroatian, "hr", {"hr", "", ""}, "Hrvatski", "HR", kLtr},
    {AppLanguage::kSerbian, "sr", {"sr", "Cyrl", ""}, "Српски", "RS", kLtr},
    {AppLanguage::kHebrew, "he", {"he", "", ""}, "עברית", "IL", kRtl},
    {AppLanguage::kPunjabi, "pa", {"pa", "Guru", ""}, "ਪੰਜਾਬੀ", "IN", kLtr},
    {AppLanguage::kKannada, "kn", {"kn", "", ""}, "ಕನ್ನಡ", "IN", kLtr},
    {AppLanguage::kMalayalam, "ml", {"ml", "", ""}, "മലയാളം", "IN", kLtr},
    {AppLanguage::kOdia, "or", {"or", "", ""}, "ଓଡ଼ିଆ", "IN", kLtr},
    {AppLanguage::kPashto, "ps", {"ps", "", ""}, "پښتو", "AF", kRtl},
    {AppLanguage::kLithuanian, "lt", {"lt", "", ""}, "Lietuvių", "LT", kLtr},
    {AppLanguage::kLatvian, "lv", {"lv", "", ""}, "Latviešu", "LV", kLtr},
    {AppLanguage::kEstonian, "et", {"et", "", ""}, "Eesti", "EE", kLtr},
    {AppLanguage::kSlovenian, "sl", {"sl", "", ""}, "Slovenščina", "SI", kLtr},
    {AppLanguage::kAlbanian, "sq", {"sq", "", ""}, "Shqip", "AL", kLtr},
    {AppLanguage::kKazakh, "kk", {"kk", "", ""}, "Қазақша", "KZ", kLtr},
    {AppLanguage::kAzerbaijani, "az", {"az", "Latn", ""}, "Azərbaycanca", "AZ", kLtr},
    {AppLanguage::kArmenian, "hy", {"hy", "", ""}, "Հայերեն", "AM", kLtr},
    {AppLanguage::kGeorgian, "ka", {"ka", "", ""}, "ქართული", "GE", kLtr},
    {AppLanguage::kLao, "lo", {"lo", "", ""}, "ລາວ", "LA", kLtr},
    {AppLanguage::kMalagasy, "mg", {"mg", "", ""}, "Malagasy", "MG", kLtr},
    {AppLanguage::kSomali, "so", {"so", "", ""}, "Soomaali", "SO", kLtr},
    {AppLanguage::kYoruba, "yo", {"yo", "", ""}, "Yorùbá", "NG", kLtr},
    {AppLanguage::kIgbo, "ig", {"ig", "", ""}, "Igbo", "NG", kLtr},
    {AppLanguage::kKinyarwanda, "rw", {"rw", "", ""}, "Ikinyarwanda", "RW", kLtr},
}};

// Names the last enumerator by hand: a language added after it must replace it here and raise
// kAppLanguageCount, or the arrays of that size have no place for it.
static_assert(static_cast<size_t>(AppLanguage::kKinyarwanda) + 1 == kAppLanguageCount);

// Catches a swapped row and also a missing one: the array zero-fills absent rows, which then read
// as kSystem, and 0 matches the first index alone.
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
    {"pt", AppLanguage::kBrazilianPortuguese},
    {"no", AppLanguage::kNorwegian},
    {"tl", AppLanguage::kFilipino},
    {"iw", AppLanguage::kHebrew},
    {"pa_Guru", AppLanguage::kPunjabi},
    {"az_Latn", AppLanguage::kAzerbaijani},
    {"uz_Latn", AppLanguage::kUzbek},
    {"sr_Cyrl", AppLanguage::kSerbian},
    {"ha_Latn", AppLanguage::kHausa},
    {"zh", AppLanguage::kSimplifiedChinese},
    {"zh_TW", AppLanguage::kTraditionalChinese},
    {"zh_HK", AppLanguage::kTraditionalChinese},
    {"zh_MO", AppLanguage::kTraditionalChinese},
    {"zh_CN", AppLanguage::kSimplifiedChinese},
    {"zh_SG", AppLanguage::kSimplifiedChinese},
};

// Reads by index with neither search nor bounds check, so the value has to be one of the
// enumerators.
const LanguageRow& RowOf(AppLanguage language) { return kLanguages[static_cast<size_t>(language)]; }

struct Fold {
  char16_t base;
  std::u16string_view accented;
};

// The accented lower-case letters that sort as their base letter; anything else (the "ə" of
// Azerbaijani, the "‘" of Uzbek) keeps its place.
constexpr Fold kAccentFolds[] = {
    {u'a', u"áàâäãåāăą"}, {u'c', u"çćč"}, {u'd', u"ďđ"},        {u'e', u"éèêëēĕėęěếềểễệ"},
    {u'i', u"íìîïīĭįı"},  {u'n', u"ñńň"}, {u'o', u"óòôöõøōŏő"}, {u'r', u"řŕ"},
    {u's', u"śšş"},       {u't', u"ťţ"},  {u'u', u"úùûüūŭůűų"}, {u'y', u"ýÿ"},
    {u'z', u"źżž"},
};

// Looks at one UTF-16 unit at a time and expects lower case, since the lists hold no capitals: "č"
// gives "c", "Č" would stay as it is.
char16_t Folded(char16_t c) {
  for (const Fold& fold : kAccentFolds) {
    if (fold.accented.find(c) != std::u16string_view::npos) return fold.base;
  }
  return c;
}

// The four-iterator std::equal compares lengths too, so an empty script never equals "Hant". Only
// A to Z are folded, by adding 32: 'H' is 72 and 'h' 104.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The script outranks the region: Hans with TW gives Simplified, TW alone Traditional. With no
// known script and none of the three regions the answer is Simplified, as the alias for plain "zh"
// has it.
AppLanguage ChineseFor(const LanguageTag& tag) {
  if (EqualIgnoringAsciiCase(tag.script, "Hant")) return AppLanguage::kTraditionalChinese;
  if (EqualIgnoringAsciiCase(tag.script, "Hans")) return AppLanguage::kSimplifiedChinese;
  if (tag.region == "TW" || tag.region == "HK" || tag.region == "MO") {
    return AppLanguage::kTraditionalChinese;
  }
  return AppLanguage::kSimplifiedChinese;
}

// A language whose usual script in that country is not the one we offer it in ("pa-PK" is
// written in Arabic script, our Punjabi in Gurmukhi).
bool CountryImpliesAnotherScript(AppLanguage language, std::string_view region) {
  // Azerbaijani in Iran and Uzbek in Afghanistan are likewise usually written in Arabic script,
  // while the table offers both in Latin.
  return (language == AppLanguage::kPunjabi && region == "PK") ||
         (language == AppLanguage::kAzerbaijani && region == "IR") ||
         (language == AppLanguage::kUzbek && region == "AF");
}

}  // namespace

std::string_view StorageValue(AppLanguage language) { return RowOf(language).storage_value; }

std::optional<AppLocale> Locale(AppLanguage language) {
  if (language == AppLanguage::kSystem) return std::nullopt;
  return RowOf(language).locale;
}

// Case counts: "pt-BR" becomes "pt_BR" and matches its row, while "PT_BR" matches nothing and
// follows the system. No alias repeats a stored text, so none hides a row; keep it so when adding
// one, because aliases are tried first.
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

std::string_view NativeName(AppLanguage language) { return RowOf(language).native_name; }

std::string_view FlagCountryCode(AppLanguage language) { return RowOf(language).flag; }

bool IsRightToLeft(AppLanguage language) { return RowOf(language).right_to_left; }

// Lower-casing has to come before folding: "Čeština" becomes "čeština", then "cestina".
std::u16string NativeSortKey(AppLanguage language) {
  const std::string_view name = NativeName(language);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // Root casing rules do not depend on the user's locale, whereas toLower without an argument
  // would use the default one.
  text.toLower(icu::Locale::getRoot());
  std::u16string key(text.getBuffer(), static_cast<size_t>(text.length()));
  for (char16_t& c : key) c = Folded(c);
  return key;
}

// Sorted on the first call, in a local static whose initialisation C++ guards against concurrent
// callers. The span stays valid afterwards, as the array lives until the program ends.
std::span<const AppLanguage> SortedValues() {
  static const std::array<AppLanguage, kAppLanguageCount> sorted = [] {
    std::array<AppLanguage, kAppLanguageCount> order;
    // Held by enumeration value, not by place in the order, so the comparison still finds the
    // right key while the sort moves languages about.
    std::array<std::u16string, kAppLanguageCount> keys;
    for (size_t i = 0; i < kAppLanguageCount; ++i) {
      order[i] = static_cast<AppLanguage>(i);
      keys[i] = NativeSortKey(order[i]);
    }
    // Starting one past the beginning keeps kSystem first; by its key, "systeme", it would land
    // among the s's. Equal keys keep the enumeration's order.
    std::stable_sort(order.begin() + 1, order.end(), [&](AppLanguage a, AppLanguage b) {
      return keys[static_cast<size_t>(a)] < keys[static_cast<size_t>(b)];
    });
    return order;
  }();
  return sorted;
}

// "pt-PT" goes through the alias "pt" to Brazilian Portuguese, while "sr-Latn" ends in French
// because our Serbian is Cyrillic. Besides a script that does not fit, a locale that is absent,
// cannot be parsed or has an unknown language code gives French.
AppLanguage FromLocale(std::optional<std::string_view> locale) {
  const std::optional<LanguageTag> tag = locale ? ParseLanguageTag(*locale) : std::nullopt;
  if (!tag) return AppLanguage::kFrench;
  // Chinese must branch off here: FromStorage would map the bare "zh" to Simplified, and the
  // script and region would be lost.
  if (tag->language == "zh") return ChineseFor(*tag);
  const AppLanguage language = FromStorage(tag->language);
  if (language == AppLanguage::kSystem) return AppLanguage::kFrench;
  const std::string_view own_script = RowOf(language).locale.script;
  // The country counts only when the tag names no script: "pa-PK" gives French, "pa-Guru-PK"
  // Punjabi. A row without a script of its own accepts any, so "en-Latn" stays English.
  if (tag->script.empty()) {
    if (CountryImpliesAnotherScript(language, tag->region)) return AppLanguage::kFrench;
  } else if (!own_script.empty() && !EqualIgnoringAsciiCase(own_script, tag->script)) {
    return AppLanguage::kFrench;
  }
  return language;
}

// Skips the first row, whose language code is empty. True does not promise that FromLocale picks
// that language: "pa-PK" passes here on its "pa", yet FromLocale answers French.
bool IsSupported(std::string_view locale) {
  const std::optional<LanguageTag> tag = ParseLanguageTag(locale);
  if (!tag) return false;
  return std::any_of(kLanguages.begin() + 1, kLanguages.end(),
                     [&](const LanguageRow& row) { return row.locale.language == tag->language; });
}

// Script goes before country, as BCP 47 orders them, and an empty part adds no hyphen: {"pt", "",
// "BR"} gives "pt-BR".
std::string LanguageTagOf(const AppLocale& locale) {
  std::string tag(locale.language);
  for (std::string_view part : {locale.script, locale.country}) {
    if (!part.empty()) tag.append("-").append(part);
  }
  return tag;
}

}  // namespace kivovpn::app
