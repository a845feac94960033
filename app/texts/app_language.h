// The languages the application offers, in the order of its language list, with the text each is
// kept under in the protected store and its locale; "system" follows the language of the desktop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivovpn::app {

// The position is the index: keep the order.
enum class AppLanguage : uint8_t {
  kSystem,
  kEnglish,
  kSpanish,
  kBrazilianPortuguese,
  kGerman,
  kFrench,
  kArabic,
  kTurkish,
  kJapanese,
  kIndonesian,
  kRussian,
  kItalian,
  kKorean,
  kPolish,
  kDutch,
  kHindi,
  kVietnamese,
  kUkrainian,
  kThai,
  kSimplifiedChinese,
  kTraditionalChinese,
  kPersian,
  kUrdu,
  kFilipino,
  kMalay,
  kRomanian,
  kCzech,
  kSwedish,
  kDanish,
  kNorwegian,
  kGreek,
  kBengali,
  kSwahili,
  kBurmese,
  kKhmer,
  kUzbek,
  kNepali,
  kSinhala,
  kTamil,
  kTelugu,
  kMarathi,
  kGujarati,
  kHausa,
  kAmharic,
  kHungarian,
  kBulgarian,
  kFinnish,
  kSlovak,
  kCroatian,
  kSerbian,
  kHebrew,
  kPunjabi,
  kKannada,
  kMalayalam,
  kOdia,
  kPashto,
  kLithuanian,
  kLatvian,
  kEstonian,
  kSlovenian,
  kAlbanian,
  kKazakh,
  kAzerbaijani,
  kArmenian,
  kGeorgian,
  kLao,
  kMalagasy,
  kSomali,
  kYoruba,
  kIgbo,
  kKinyarwanda,
};

inline constexpr size_t kAppLanguageCount = 71;

// A language's locale: language code, and script and country codes where it names them (empty
// otherwise).
struct AppLocale {
  std::string_view language;
  std::string_view script;
  std::string_view country;

  friend bool operator==(const AppLocale&, const AppLocale&) = default;
};

// The text the language is stored as, which is also its catalogue's code ("pt_BR", "system").
std::string_view StorageValue(AppLanguage language);

// None for kSystem.
std::optional<AppLocale> Locale(AppLanguage language);

// A stored text back to its language: older and alternative codes are understood, "-" and "_"
// are alike, anything unknown (or nothing) follows the system.
AppLanguage FromStorage(std::optional<std::string_view> stored);

// The language's name in itself, never translated ("Système" for kSystem).
std::string_view NativeName(AppLanguage language);

// The country whose flag stands beside the language (upper-case ISO code); empty for kSystem.
std::string_view FlagCountryCode(AppLanguage language);

bool IsRightToLeft(AppLanguage language);

// The native name in lower case with accented Latin letters folded to their base letter, so
// that "Čeština" sorts among the c's; compared by UTF-16 code units.
std::u16string NativeSortKey(AppLanguage language);

// The language picker's order: kSystem first, then the others by their sort key.
std::span<const AppLanguage> SortedValues();

// The language for a platform locale given as a BCP 47 tag ("pa-Guru-PK"; "_" is read as "-"):
// never kSystem, and French for no locale or one that matches no language we offer.
AppLanguage FromLocale(std::optional<std::string_view> locale);

// Whether one of the offered languages has the locale's language code (script and country
// aside).
bool IsSupported(std::string_view locale);

// The locale as a BCP 47 tag with hyphens ("pt-BR", "zh-Hans").
std::string LanguageTagOf(const AppLocale& locale);

}  // namespace kivovpn::app
