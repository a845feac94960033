/*
 * Spells a time point as UTF-8 text for an app locale through ICU. Both formatting functions go
 * through FormatIn, which resolves the locale to a name ICU has data for, takes the formatter for
 * that name and form from a cache, and falls back to a numeric pattern when there is none. An
 * empty name stands for that numeric form all the way through. The cache is a static without a
 * lock, so calls must stay on one thread.
 */
#include "app/texts/app_date_time.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <set>
#include <utility>

namespace kivovpn::app {
namespace {

enum class Form { kDateAndTime, kAccessible, kMediumDate };

// The names are copied into a set on the first call, and later lookups use that set.
const std::set<std::string>& AvailableLocaleNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    int32_t count = 0;
    const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
    for (int32_t i = 0; i < count; ++i) out.insert(locales[i].getName());
    return out;
  }();
  return names;
}

// A skeleton says which fields to show, not their order or punctuation; the generator arranges
// them as the locale does.
icu::UnicodeString BestPattern(icu::DateTimePatternGenerator& generator, const char* skeleton,
                               UErrorCode& status) {
  return generator.getBestPattern(icu::UnicodeString(skeleton, -1, US_INV), status);
}

// The form for locales without date data: Latin digits whatever the language.
std::unique_ptr<icu::DateFormat> MakeNumericFormat(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(
      icu::UnicodeString(form == Form::kMediumDate ? u"yyyy-MM-dd" : u"yyyy-MM-dd HH:mm"),
      icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) return nullptr;
  return format;
}

// Null when ICU cannot build the format: the caller then shows the numeric form. An empty name
// asks for the numeric form itself.
std::unique_ptr<icu::DateFormat> MakeFormat(const std::string& locale_name, Form form) {
  if (locale_name.empty()) return MakeNumericFormat(form);
  const icu::Locale locale(locale_name.c_str());
  UErrorCode status = U_ZERO_ERROR;
  if (form == Form::kMediumDate) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    // This factory takes no status, so a failure can show only as a null pointer, which is passed
    // on to the caller.
    return format;
  }
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return nullptr;
  // Date and time patterns are fetched apart and joined by a space, so the date comes first and
  // the time is on the 24-hour clock in every locale. English gives MMMM d, y and HH:mm, as in
  // March 5, 2024 14:07; the accessible form adds the full weekday.
  icu::UnicodeString pattern =
      BestPattern(*generator, form == Form::kAccessible ? "yMMMMEEEEd" : "yMMMMd", status);
  pattern.append(u' ');
  pattern.append(BestPattern(*generator, "Hm", status));
  // One check serves both lookups, since ICU calls do nothing when handed a status that has
  // already failed.
  if (U_FAILURE(status)) return nullptr;
  // Takes the local zone as it is when the format is made.
  auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
  if (U_FAILURE(status)) return nullptr;
  return format;
}

// Made once per locale and form; everything runs on the UI thread.
const icu::DateFormat* CachedFormat(const std::string& locale_name, Form form) {
  static std::map<std::pair<std::string, Form>, std::unique_ptr<icu::DateFormat>> formats;
  auto key = std::make_pair(locale_name, form);
  auto it = formats.find(key);
  // A null result is stored as well, so a format that could not be built is not tried again.
  // Entries are never erased, which keeps the returned pointer valid.
  if (it == formats.end()) it = formats.emplace(key, MakeFormat(locale_name, form)).first;
  return it->second.get();
}

std::string Format(std::chrono::system_clock::time_point when, const icu::DateFormat& format) {
  // ICU counts milliseconds since 1970 as a double; the cast drops anything finer.
  const UDate date = static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
  icu::UnicodeString text;
  format.format(date, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string FormatIn(std::chrono::system_clock::time_point when, const AppLocale& locale,
                     Form form) {
  const icu::DateFormat* format = CachedFormat(DateDataLocaleName(locale), form);
  // The empty name is a cache key of its own, so one numeric formatter per form serves all locales
  // that need it.
  if (!format) format = CachedFormat("", form);
  // ICU without even its root data: nothing to spell a date with.
  if (!format) return {};
  return Format(when, *format);
}

}  // namespace

std::string DateDataLocaleName(const AppLocale& locale) {
  std::string name(locale.language);
  // Empty parts are skipped so that no double underscore appears: zh, Hant, TW gives zh_Hant_TW,
  // while de with no script and AT gives de_AT.
  for (std::string_view part : {locale.script, locale.country}) {
    if (!part.empty()) name.append("_").append(part);
  }
  const std::set<std::string>& available = AvailableLocaleNames();
  if (available.contains(name)) return name;
  const std::string language(locale.language);
  // The next try is the bare language; language with script alone is not looked up.
  if (available.contains(language)) return language;
  // Absence has to be reported here, because an ICU locale accepts an unknown name and quietly
  // falls back to other data.
  return {};
}

std::string FormatAppDateTime(std::chrono::system_clock::time_point when, const AppLocale& locale,
                              DateTimeDetail detail) {
  return FormatIn(when, locale,
                  detail == DateTimeDetail::kAccessible ? Form::kAccessible : Form::kDateAndTime);
}

std::string FormatAppMediumDate(std::chrono::system_clock::time_point when,
                                const AppLocale& locale) {
  return FormatIn(when, locale, Form::kMediumDate);
}

}  // namespace kivovpn::app
