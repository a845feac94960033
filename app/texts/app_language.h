// The languages the application offers, in the order of its language list, with the text each is
// kept under in the protected store and its locale; "system" follows the language of the desktop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

}  // namespace kivovpn::app
