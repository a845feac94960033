/*
 * Pairs each input text with the language, script and region that ParseLanguageTag must read from
 * it, or with no result at all. The table covers letter case, separators, skipped subtags,
 * replaced codes and malformed input, and one loop checks it.
 */
#include "app/texts/language_tag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kivovpn::app {
namespace {

TEST(ParseLanguageTag, ReadsCanonicalCodesAndRefusesWhatIsNoTag) {
  struct Case {
    std::string_view text;
    std::optional<LanguageTag> expected;
  };
  // The fields are language, script and region, with an empty string for a part the text does not
  // give. "ZH-hant-tw" becomes zh, Hant, TW, so case is normalised. A malformed part refuses the
  // whole text: "en--US" does not fall back to en. The last case passes its length because a plain
  // literal would end at the NUL and read as the valid "fr".
  const Case cases[] = {
      {"fr", LanguageTag{"fr", "", ""}},
      {"pt-BR", LanguageTag{"pt", "", "BR"}},
      {"pt_br", LanguageTag{"pt", "", "BR"}},
      {"ZH-hant-tw", LanguageTag{"zh", "Hant", "TW"}},
      {"pa-Guru-PK", LanguageTag{"pa", "Guru", "PK"}},
      {"es-419", LanguageTag{"es", "", "419"}},
      {"fil", LanguageTag{"fil", "", ""}},
      {"sr-Latn", LanguageTag{"sr", "Latn", ""}},
      // Variants, extensions and private use are read past.
      {"de-DE-1996", LanguageTag{"de", "", "DE"}},
      {"en-US-u-ca-gregory-x-test", LanguageTag{"en", "", "US"}},
      {"sl-rozaj", LanguageTag{"sl", "", ""}},
      // An extended language subtag is the language.
      {"zh-yue-HK", LanguageTag{"yue", "", "HK"}},
      // Retired codes read as their successors.
      {"iw", LanguageTag{"he", "", ""}},
      {"in-ID", LanguageTag{"id", "", "ID"}},
      {"mo", LanguageTag{"ro", "", ""}},
      {"ji", LanguageTag{"yi", "", ""}},
      {"jw", LanguageTag{"jv", "", ""}},
      {"my-BU", LanguageTag{"my", "", "MM"}},
      {"de-DD", LanguageTag{"de", "", "DE"}},
      {"fr-FX", LanguageTag{"fr", "", "FR"}},
      {"pt-TP", LanguageTag{"pt", "", "TL"}},
      {"ar-YD", LanguageTag{"ar", "", "YE"}},
      {"fr-ZR", LanguageTag{"fr", "", "CD"}},
      // Not a tag with a language.
      {"", std::nullopt},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
      {"x-private", std::nullopt},
      {"i-klingon", std::nullopt},
      {"en--US", std::nullopt},
      {"en-", std::nullopt},
      {"-en", std::nullopt},
      {"en US", std::nullopt},
      {"en-US.UTF-8", std::nullopt},
      {"e1", std::nullopt},
      {"abcd", std::nullopt},
      {"en-verylongsubtag", std::nullopt},
      {"fr\xC3\xA9", std::nullopt},
      {std::string_view("fr\0", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    // The comparison is between optionals, so a tag with three empty fields would not pass for a
    // refusal.
    EXPECT_EQ(ParseLanguageTag(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kivovpn::app
