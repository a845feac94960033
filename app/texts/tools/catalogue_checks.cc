/*
 * Collects the faults of one translated catalogue, as lines ready to print. CheckTranslation first
 * judges the exception list, then takes each value through its tests: valid UTF-8, really
 * translated, paragraph direction, control characters, outer spaces. The helpers above it turn a
 * language code into its scripts and direction and answer questions about code points through ICU.
 * Faults are gathered rather than stopping at the first, so one run shows a translator nearly
 * everything to mend.
 */
#include "app/texts/tools/catalogue_checks.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <map>
#include <optional>
#include <span>

#include "app/texts/app_language.h"

namespace kivovpn::app::texts {
namespace {

constexpr std::string_view kCountryPrefix = "@country:";
constexpr UChar32 kLeftToRightMark = 0x200E;
constexpr UChar32 kRightToLeftMark = 0x200F;

struct LanguageScripts {
  std::string_view code;
  std::vector<UScriptCode> scripts;
};

// Languages not listed are written in Latin letters.
const std::vector<LanguageScripts>& NonLatinLanguages() {
  // Where several scripts are listed, a letter of one is enough: a Japanese text in katakana alone
  // passes. Both Chinese codes expect Han, so this table cannot tell simplified from traditional.
  static const std::vector<LanguageScripts> languages = {
      {"ar", {USCRIPT_ARABIC}},     {"fa", {USCRIPT_ARABIC}},
      {"ur", {USCRIPT_ARABIC}},     {"ps", {USCRIPT_ARABIC}},
      {"he", {USCRIPT_HEBREW}},     {"ru", {USCRIPT_CYRILLIC}},
      {"uk", {USCRIPT_CYRILLIC}},   {"bg", {USCRIPT_CYRILLIC}},
      {"kk", {USCRIPT_CYRILLIC}},   {"sr", {USCRIPT_CYRILLIC}},
      {"el", {USCRIPT_GREEK}},      {"hy", {USCRIPT_ARMENIAN}},
      {"ka", {USCRIPT_GEORGIAN}},   {"ja", {USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_HAN}},
      {"ko", {USCRIPT_HANGUL}},     {"zh_Hans", {USCRIPT_HAN}},
      {"zh_Hant", {USCRIPT_HAN}},   {"hi", {USCRIPT_DEVANAGARI}},
      {"mr", {USCRIPT_DEVANAGARI}}, {"ne", {USCRIPT_DEVANAGARI}},
      {"bn", {USCRIPT_BENGALI}},    {"pa", {USCRIPT_GURMUKHI}},
      {"gu", {USCRIPT_GUJARATI}},   {"or", {USCRIPT_ORIYA}},
      {"ta", {USCRIPT_TAMIL}},      {"te", {USCRIPT_TELUGU}},
      {"kn", {USCRIPT_KANNADA}},    {"ml", {USCRIPT_MALAYALAM}},
      {"si", {USCRIPT_SINHALA}},    {"th", {USCRIPT_THAI}},
      {"lo", {USCRIPT_LAO}},        {"my", {USCRIPT_MYANMAR}},
      {"km", {USCRIPT_KHMER}},      {"am", {USCRIPT_ETHIOPIC}},
  };
  return languages;
}

// The span points into the static table and stays valid for the whole run. Empty means the code is
// not listed, which the callers take as Latin.
std::span<const UScriptCode> ScriptsOf(std::string_view code) {
  for (const LanguageScripts& language : NonLatinLanguages()) {
    if (language.code == code) return language.scripts;
  }
  return {};
}

// Counts from 1 to skip the system's choice, which has no catalogue. An unknown code counts as
// left to right.
bool IsRightToLeftCode(std::string_view code) {
  for (size_t i = 1; i < kAppLanguageCount; ++i) {
    const auto language = static_cast<AppLanguage>(i);
    if (StorageValue(language) == code) return IsRightToLeft(language);
  }
  return false;
}

// The code points of a UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::vector<UChar32>> CodePoints(std::string_view text) {
  std::vector<UChar32> points;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the whole sequence and sets c negative when the bytes are ill-formed.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
    if (c < 0) return std::nullopt;
    points.push_back(c);
  }
  return points;
}

// One matching letter is enough, so a product name in Latin letters may stand inside an Arabic
// sentence. Digits, spaces and common punctuation belong to no listed script: "100 %" alone holds
// no such letter.
bool HoldsLetterOf(const std::vector<UChar32>& points, std::span<const UScriptCode> scripts) {
  for (UChar32 c : points) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    if (U_FAILURE(status)) continue;
    for (UScriptCode wanted : scripts) {
      if (script == wanted) return true;
    }
  }
  return false;
}

// The direction of the first strong character, placeholders' letters included: Qt sets a
// paragraph's direction from it.
std::optional<UCharDirection> FirstStrongDirection(const std::vector<UChar32>& points) {
  for (UChar32 c : points) {
    const UCharDirection direction = u_charDirection(c);
    if (direction == U_LEFT_TO_RIGHT || direction == U_RIGHT_TO_LEFT ||
        direction == U_RIGHT_TO_LEFT_ARABIC) {
      return direction;
    }
  }
  return std::nullopt;
}

// Control characters and the invisible direction controls other than the two marks. Joiners
// (U+200C, U+200D) are spelling in Persian and Indic scripts and stay allowed.
bool IsForbiddenControl(UChar32 c) {
  // The two marks carry the Bidi_Control property themselves, so they must be let through before
  // the test below. That test also catches tabs and line breaks, which are control characters.
  if (c == kLeftToRightMark || c == kRightToLeftMark) return false;
  return u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// Compared with catalogue keys, so an entry must be spelled exactly as the key is.
const std::set<std::string, std::less<>>& SameInEveryLanguage() {
  static const std::set<std::string, std::less<>> texts = {"Windows", "Kill switch"};
  return texts;
}

bool IsLatinScript(std::string_view code) { return ScriptsOf(code).empty(); }

// Whole-number division rounds down: 149 keys allow 298 / 100 = 2 exceptions, and fewer than 50
// keys allow none.
size_t MaxExceptions(size_t key_count) { return key_count * 2 / 100; }

std::vector<std::string> CheckTranslation(const CatalogueSource& french,
                                          const CatalogueSource& english,
                                          const CatalogueSource& other,
                                          const std::set<std::string, std::less<>>& exceptions) {
  std::vector<std::string> faults;
  if (other.code == "fr") return faults;
  const std::string name = other.code + ".json: ";
  const bool latin = IsLatinScript(other.code);
  const bool right_to_left = IsRightToLeftCode(other.code);
  const std::span<const UScriptCode> scripts = ScriptsOf(other.code);

  // Text in another script cannot match the French or English wording by chance as Latin text can,
  // so a list here is itself a fault.
  if (!latin && !exceptions.empty()) {
    faults.push_back(name + "only a Latin-script language may keep texts as in the source");
  }
  if (exceptions.size() > MaxExceptions(other.members.size())) {
    faults.push_back(name + std::to_string(exceptions.size()) + " exceptions, more than " +
                     std::to_string(MaxExceptions(other.members.size())));
  }
  // These views borrow from `english`, and the key set below from `french`; both outlive the call.
  std::map<std::string_view, std::string_view> english_values(english.members.begin(),
                                                              english.members.end());
  std::set<std::string_view> keys;
  for (const auto& member : french.members) keys.insert(member.first);
  // Catches an entry left behind after its key was renamed or removed, and a misspelled one.
  for (const std::string& exception : exceptions) {
    if (!keys.contains(exception))
      faults.push_back(name + "the exception " + Quoted(exception) + " is not a key");
  }

  for (const auto& [key, value] : other.members) {
    const std::string where = name + Quoted(key) + ": ";
    const auto points = CodePoints(value);
    // The checks below all need code points, so this value gets no further; the next one is still
    // checked.
    if (!points) {
      faults.push_back(where + "not valid UTF-8");
      continue;
    }
    // Lifts only the tests for untranslated text. Direction, control characters and outer spaces
    // are still checked for these keys.
    const bool allowed = key.starts_with(kCountryPrefix) || SameInEveryLanguage().contains(key) ||
                         exceptions.contains(key);
    if (!allowed) {
      const auto english_value = english_values.find(key);
      // Apart from the country rows, a key is the French text itself, so an equal value was never
      // translated. The branches exclude one another, giving one fault at most. English skips the
      // second test, since it would always match itself.
      if (value == key) {
        faults.push_back(where + "left as in French");
      } else if (other.code != "en" && english_value != english_values.end() &&
                 value == english_value->second) {
        faults.push_back(where + "left as in English");
      } else if (!scripts.empty() && !HoldsLetterOf(*points, scripts)) {
        faults.push_back(where + "holds no letter of the language's script");
      }
    }
    // U+200F is itself a strong right-to-left character, so a value that must begin with "VPN"
    // passes once the mark stands before it. A value without strong characters, such as "100 %",
    // needs no mark.
    if (right_to_left && FirstStrongDirection(*points) == U_LEFT_TO_RIGHT &&
        (points->empty() || points->front() != kRightToLeftMark)) {
      faults.push_back(where + "starts left to right without U+200F");
    }
    // Only the first such character of a value is reported. The number has at least four digits,
    // so a line feed reads U+000A, and the longest code point, U+10FFFF, fits the buffer.
    for (UChar32 c : *points) {
      if (IsForbiddenControl(c)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
        faults.push_back(where + "holds the control character " + hex);
        break;
      }
    }
    // Emptiness is tested first because front and back need an element. No-break spaces count as
    // white space here too.
    if (!points->empty() && (u_isUWhiteSpace(points->front()) || u_isUWhiteSpace(points->back()))) {
      faults.push_back(where + "starts or ends with a space");
    }
  }
  return faults;
}

}  // namespace kivovpn::app::texts
