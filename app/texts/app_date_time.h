// Dates and times as the application shows them, spelled by the locale's own date data; a
// locale without data gets the numeric form 2026-03-05 09:07.
#pragma once

#include <chrono>
#include <string>

#include "app/texts/app_language.h"

namespace kivovpn::app {

enum class DateTimeDetail {
  kDateAndTime,
  // The full weekday name too, for screen readers.
  kAccessible,
};

// The day (full month name) and the time on the 24-hour clock, in the local time zone, UTF-8.
std::string FormatAppDateTime(std::chrono::system_clock::time_point when, const AppLocale& locale,
                              DateTimeDetail detail);

// The locale's medium date alone ("5 mars 2026"), numeric 2026-03-05 without data.
std::string FormatAppMediumDate(std::chrono::system_clock::time_point when,
                                const AppLocale& locale);

// The name of the date data the locale uses ("pt_BR", "ha" for ha_Latn), empty when it has
// none.
std::string DateDataLocaleName(const AppLocale& locale);

}  // namespace kivovpn::app
