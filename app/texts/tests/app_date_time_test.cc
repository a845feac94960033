/*
 * Checks how dates and times are spelled for the app's languages against exact expected text. Two
 * fixed UTC instants, one in winter and one in summer, go through the formatters, so both UTC
 * offsets of the pinned Paris zone are exercised. Storage values are first turned into locales,
 * while the fallback cases build their locales by hand, since no offered language lacks date data.
 * The zone has to be set before the first formatting call, which is why it is done in a global
 * environment and not in a test.
 */
#include "app/texts/app_date_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace kivovpn::app {
namespace {

// Every case sees the same local zone: set before ICU reads it for the first date.
class ParisTime : public testing::Environment {
 public:
  void SetUp() override { setenv("TZ", "Europe/Paris", 1); }
};
// The variable exists for its initialiser, which registers the environment before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it.
testing::Environment* const kParisTime = testing::AddGlobalTestEnvironment(new ParisTime);

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 08:07 UTC is 09:07 in Paris in winter; 14:30 UTC is 16:30 in summer.
const auto kWinter = sys_days{std::chrono::year{2026} / 3 / 5} + 8h + 7min;
const auto kSummer = sys_days{std::chrono::year{2026} / 7 / 14} + 14h + 30min;

// The optional is dereferenced unchecked, so pass only a storage value whose language has a
// locale; with an empty optional the behaviour is undefined.
AppLocale LocaleOf(std::string_view stored) { return *Locale(FromStorage(stored)); }

// Taken once from ICU 72's data and read through: weekday, day, month and the Paris time agree.
TEST(FormatAppDateTime, SpellsDayAndTimeInTheLocalesOwnWay) {
  struct Case {
    std::string_view stored;
    std::chrono::system_clock::time_point when;
    std::string_view date_and_time;
    std::string_view accessible;
  };
  // The winter rows also pin the padding of the hour: Japanese expects 9:07 where the other
  // locales here expect 09:07. Arabic expects its own digits in the date as well as in the time.
  const Case cases[] = {
      {"fr", kWinter, "5 mars 2026 09:07", "jeudi 5 mars 2026 09:07"},
      {"fr", kSummer, "14 juillet 2026 16:30", "mardi 14 juillet 2026 16:30"},
      {"en", kWinter, "March 5, 2026 09:07", "Thursday, March 5, 2026 09:07"},
      {"en", kSummer, "July 14, 2026 16:30", "Tuesday, July 14, 2026 16:30"},
      {"pt_BR", kWinter, "5 de março de 2026 09:07", "quinta-feira, 5 de março de 2026 09:07"},
      {"pt_BR", kSummer, "14 de julho de 2026 16:30", "terça-feira, 14 de julho de 2026 16:30"},
      {"ja", kWinter, "2026年3月5日 9:07", "2026年3月5日木曜日 9:07"},
      {"ja", kSummer, "2026年7月14日 16:30", "2026年7月14日火曜日 16:30"},
      {"zh_Hant", kWinter, "2026年3月5日 09:07", "2026年3月5日 星期四 09:07"},
      {"zh_Hant", kSummer, "2026年7月14日 16:30", "2026年7月14日 星期二 16:30"},
      {"ar", kWinter, "٥ مارس ٢٠٢٦ ٠٩:٠٧", "الخميس، ٥ مارس ٢٠٢٦ ٠٩:٠٧"},
      {"ar", kSummer, "١٤ يوليو ٢٠٢٦ ١٦:٣٠", "الثلاثاء، ١٤ يوليو ٢٠٢٦ ١٦:٣٠"},
  };
  for (const Case& c : cases) {
    const AppLocale locale = LocaleOf(c.stored);
    EXPECT_EQ(FormatAppDateTime(c.when, locale, DateTimeDetail::kDateAndTime), c.date_and_time)
        << c.stored;
    EXPECT_EQ(FormatAppDateTime(c.when, locale, DateTimeDetail::kAccessible), c.accessible)
        << c.stored;
  }
}

TEST(FormatAppDateTime, MediumDateIsTheLocalesOwn) {
  struct Case {
    std::string_view stored;
    std::string_view medium;
  };
  const Case cases[] = {
      {"fr", "5 mars 2026"},
      {"en", "Mar 5, 2026"},
      {"pt_BR", "5 de mar. de 2026"},
      {"ja", "2026/03/05"},
      {"ar", "٠٥\u200f/٠٣\u200f/٢٠٢٦"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatAppMediumDate(kWinter, LocaleOf(c.stored)), c.medium) << c.stored;
  }
}

TEST(FormatAppDateTime, EveryOfferedLocaleFindsDateData) {
  const std::string numeric = "2026-03-05 09:07";
  // Starts at 1 because the entry at index 0 has no locale to dereference.
  for (size_t i = 1; i < kAppLanguageCount; ++i) {
    const auto language = static_cast<AppLanguage>(i);
    const AppLocale locale = *Locale(language);
    const std::string name = DateDataLocaleName(locale);
    EXPECT_FALSE(name.empty()) << StorageValue(language);
    // Getting the numeric form here would mean that the language silently fell back, even if a
    // data name was found.
    EXPECT_NE(FormatAppDateTime(kWinter, locale, DateTimeDetail::kDateAndTime), numeric)
        << StorageValue(language);
  }
  // ICU keeps Hausa under its bare language.
  EXPECT_EQ(DateDataLocaleName(*Locale(AppLanguage::kHausa)), "ha");
  EXPECT_EQ(DateDataLocaleName(*Locale(AppLanguage::kSimplifiedChinese)), "zh_Hans");
  EXPECT_EQ(DateDataLocaleName(*Locale(AppLanguage::kBrazilianPortuguese)), "pt_BR");
}

TEST(FormatAppDateTime, ALocaleWithoutDataGetsTheNumericForm) {
  struct Case {
    AppLocale locale;
    std::chrono::system_clock::time_point when;
    std::string_view date_and_time;
    std::string_view medium;
  };
  const Case cases[] = {
      {{"xx", "", ""}, kWinter, "2026-03-05 09:07", "2026-03-05"},
      {{"xx", "Latn", "XX"}, kSummer, "2026-07-14 16:30", "2026-07-14"},
      {{"", "", ""}, kWinter, "2026-03-05 09:07", "2026-03-05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatAppDateTime(c.when, c.locale, DateTimeDetail::kDateAndTime), c.date_and_time);
    // The numeric form has no weekday, so the accessible detail expects the same text as the plain
    // one.
    EXPECT_EQ(FormatAppDateTime(c.when, c.locale, DateTimeDetail::kAccessible), c.date_and_time);
    EXPECT_EQ(FormatAppMediumDate(c.when, c.locale), c.medium);
  }
  // Midnight and the year's first day are zero-padded too.
  const auto new_year = sys_days{std::chrono::year{2027} / 1 / 1} + 0h + 5min;
  // One hour before 00:05 UTC is 23:05 UTC on 31 December 2026, which Paris, an hour ahead in
  // winter, shows as 00:05 on 1 January 2027. Day, month and year must therefore all come from
  // local time.
  EXPECT_EQ(FormatAppDateTime(new_year - 1h, {"xx", "", ""}, DateTimeDetail::kDateAndTime),
            "2027-01-01 00:05");
}

}  // namespace
}  // namespace kivovpn::app
