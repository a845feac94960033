// Our own reading of a BCP 47 language tag ("zh-Hant-TW", "pa_Guru_PK"), to the canonical
// language, script and region codes a language choice is made from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

// Canonical case (language lower, script title, region upper) with deprecated codes replaced by
// their current ones; script and region empty when the tag names none.
struct LanguageTag {
  std::string language;
  std::string script;
  std::string region;

  friend bool operator==(const LanguageTag&, const LanguageTag&) = default;
};

// Nothing for text that is not a well-formed tag starting with a language ("", "C", "POSIX",
// "x-private", "en--US"). Variants, extensions and private-use parts are read past.
std::optional<LanguageTag> ParseLanguageTag(std::string_view text);

}  // namespace kivovpn::app
