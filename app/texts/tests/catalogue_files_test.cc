// Checks every catalogue file of the source folder in full: a present file is never half accepted,
// and a language without a file falls back to French.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/texts/app_language.h"
#include "app/texts/tools/catalogue_checks.h"
#include "app/texts/tools/catalogue_source.h"

namespace kivovpn::app::texts {
namespace {

// The languages whose catalogue must be present.
constexpr std::array<std::string_view, 2> kRequiredCatalogues = {"fr", "en"};

// A key with this prefix names a country by its code and is no French text, so it is the one kind
// of key that French does not map to itself: "@country:DE" gives "Allemagne".
constexpr std::string_view kCountryPrefix = "@country:";

struct Country {
  std::string_view code;
  std::string_view french;
  std::string_view english;
};
// The French catalogue must hold exactly these countries, so adding or removing one there needs
// the same change here. For English only the rows listed here are looked up.
constexpr Country kCountries[] = {
    {"AT", "Autriche", "Austria"},
    {"AU", "Australie", "Australia"},
    {"BE", "Belgique", "Belgium"},
    {"CA", "Canada", "Canada"},
    {"CH", "Suisse", "Switzerland"},
    {"DE", "Allemagne", "Germany"},
    {"DK", "Danemark", "Denmark"},
    {"ES", "Espagne", "Spain"},
    {"FI", "Finlande", "Finland"},
    {"FR", "France", "France"},
    {"GB", "Royaume-Uni", "United Kingdom"},
    {"IE", "Irlande", "Ireland"},
    {"IT", "Italie", "Italy"},
    {"JP", "Japon", "Japan"},
    {"NL", "Pays-Bas", "Netherlands"},
    {"NO", "Norvège", "Norway"},
    {"PL", "Pologne", "Poland"},
    {"PT", "Portugal", "Portugal"},
    {"SE", "Suède", "Sweden"},
    {"SG", "Singapour", "Singapore"},
    {"US", "États-Unis", "United States"},
};

// The English rows where "Connexion" is read as sign-in or as connection by its use, and the
// rows whose numbers and names the lookup fills in.
constexpr std::pair<std::string_view, std::string_view> kEnglishRows[] = {
    {"Annuler la connexion", "Cancel sign-in"},
    {"Connexion…", "Signing in…"},
    {"Connexion", "Connection"},
    {"Connexion rapide", "Quick connect"},
    {"Réessayez dans {seconds} secondes.", "Try again in {seconds} seconds."},
    {"Délai avant réessai : {seconds} s.", "Retry delay: {seconds} s."},
    {"Appareils : {count} / {limit}", "Devices: {count} / {limit}"},
    {"Retrait de l’accès à {location}…", "Removing access to {location}…"},
    {"Activation sur {location}…", "Activating on {location}…"},
};

// Reads each entry of the catalogue folder into a map by storage value. A file that
// ReadCatalogueSource refuses fails the calling test and is left out, while the others are still
// read. Each test reads the folder anew, so the tests share no state.
std::map<std::string, CatalogueSource> ReadFolder() {
  std::map<std::string, CatalogueSource> catalogues;
  for (const auto& entry : std::filesystem::directory_iterator(KIVOVPN_CATALOGUE_FOLDER)) {
    // Binary mode passes the bytes on unchanged, so the checks see line ends and stray characters
    // as they are in the file.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    CatalogueSourceRead read = ReadCatalogueSource(entry.path().filename().string(), content);
    if (!read.source) {
      ADD_FAILURE() << entry.path() << ": " << read.error;
      // ADD_FAILURE records the fault without leaving the function, so this step is what keeps an
      // empty source from being dereferenced below.
      continue;
    }
    // std::move is only a cast here. The map's pair builds its key from the code before it moves
    // the source into its value, so the code is still there to be copied.
    catalogues.emplace(read.source->code, std::move(*read.source));
  }
  return catalogues;
}

// The `{name}` placeholders of a text, in order; nullopt when a brace stands outside one.
std::optional<std::multiset<std::string>> Placeholders(std::string_view text) {
  // A multiset ignores order but counts repeats: a translation may write "{limit} / {count}" for
  // "{count} / {limit}", but dropping or doubling a placeholder makes the sets differ.
  std::multiset<std::string> found;
  for (size_t i = 0; i < text.size(); ++i) {
    // A closing brace met here has no opening one, because the brace that ends a placeholder is
    // skipped further down.
    if (text[i] == '}') return std::nullopt;
    if (text[i] != '{') continue;
    size_t end = i + 1;
    while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
    // Refuses an empty name as in "{}", a text that ends too early as in "{count", and a name cut
    // short by a character outside a to z. In "{Count}" and "{{count}}" the scan stops at once, so
    // both count as empty names.
    if (end == i + 1 || end == text.size() || text[end] != '}') return std::nullopt;
    // The braces are kept. In "Servers: {count}" i is 9 and end is 15, so 7 characters are taken:
    // "{count}".
    found.emplace(text.substr(i, end + 1 - i));
    // Leaves i on the closing brace, and the loop's own step then moves past it. Without this the
    // brace would be read as a stray one.
    i = end;
  }
  return found;
}

TEST(CatalogueFiles, TheRequiredCataloguesArePresent) {
  const auto catalogues = ReadFolder();
  for (std::string_view code : kRequiredCatalogues) {
    EXPECT_TRUE(catalogues.contains(std::string(code))) << code << ".json is required";
  }
  // Index 0 is the system choice, which has no file of its own. A language that is not required is
  // only printed, since falling back to French is allowed.
  for (size_t i = 1; i < kAppLanguageCount; ++i) {
    const std::string code(StorageValue(static_cast<AppLanguage>(i)));
    if (!catalogues.contains(code)) std::cout << code << ": no catalogue, falls back to French\n";
  }
}

TEST(CatalogueFiles, FrenchMapsEveryTextToItselfAndNamesTheCountries) {
  const auto catalogues = ReadFolder();
  ASSERT_TRUE(catalogues.contains("fr"));
  // The views point into the strings of catalogues, which therefore has to outlive both the map
  // and the comparison.
  std::map<std::string_view, std::string_view> countries;
  for (const auto& [key, value] : catalogues.at("fr").members) {
    if (key.starts_with(kCountryPrefix)) {
      countries.emplace(std::string_view(key).substr(kCountryPrefix.size()), value);
    } else {
      // The key is the French text itself, so a value that differs would make French show
      // something other than its source.
      EXPECT_EQ(value, key);
    }
  }
  std::map<std::string_view, std::string_view> expected;
  for (const Country& country : kCountries) expected.emplace(country.code, country.french);
  // Comparing whole maps catches a missing, an extra and a misnamed country at once, and leaves
  // the order in the file out of it.
  EXPECT_EQ(countries, expected);
}

TEST(CatalogueFiles, EveryCatalogueHasFrenchsKeysAndPlaceholdersAndNoEmptyText) {
  const auto catalogues = ReadFolder();
  ASSERT_TRUE(catalogues.contains("fr"));
  const CatalogueSource& french = catalogues.at("fr");
  for (const auto& [key, value] : french.members) {
    EXPECT_TRUE(Placeholders(key).has_value()) << "stray brace in the key " << key;
  }
  for (const auto& [code, catalogue] : catalogues) {
    // Compares keys and their order. ASSERT ends the test at the first catalogue that differs, as
    // comparing texts key by key means little once the keys disagree.
    ASSERT_EQ(CompareKeysWithFrench(french, catalogue), "") << code;
    for (const auto& [key, value] : catalogue.members) {
      EXPECT_FALSE(value.empty()) << code << ": " << key;
      const auto placeholders = Placeholders(value);
      EXPECT_TRUE(placeholders.has_value()) << code << ": stray brace in " << value;
      if (placeholders) {
        EXPECT_EQ(*placeholders, *Placeholders(key)) << code << ": " << value;
      }
    }
  }
}

// The reviewed keys a Latin-script language keeps as in French or English: one a line, "#"
// starts a comment.
std::set<std::string, std::less<>> ReadExceptions(std::string_view code) {
  std::set<std::string, std::less<>> keys;
  // A language without an exception list is a normal case: the stream does not open, the first
  // getline fails and the set stays empty.
  std::ifstream in(std::filesystem::path(KIVOVPN_SAME_AS_SOURCE_FOLDER) /
                   (std::string(code) + ".txt"));
  std::string line;
  while (std::getline(in, line)) {
    // Lines are not trimmed, so a space at the end makes a different key, which the check then
    // reports as unknown.
    if (!line.empty() && line.front() != '#') keys.insert(line);
  }
  return keys;
}

TEST(CatalogueFiles, EveryTranslationIsInItsLanguageAndScriptWithoutStrayCharacters) {
  const auto catalogues = ReadFolder();
  ASSERT_TRUE(catalogues.contains("fr"));
  ASSERT_TRUE(catalogues.contains("en"));
  for (const auto& [code, catalogue] : catalogues) {
    // Each language is checked with its own exceptions. French and English pass through here as
    // well and are held to the rules on spaces and control characters.
    for (const std::string& fault : CheckTranslation(catalogues.at("fr"), catalogues.at("en"),
                                                     catalogue, ReadExceptions(code))) {
      ADD_FAILURE() << fault;
    }
  }
  // Goes the other way, from the lists to the catalogues: the loop above does not open a list
  // whose language has no catalogue, so such a leftover would go unnoticed. The stem of "de.txt"
  // is the code "de".
  for (const auto& entry : std::filesystem::directory_iterator(KIVOVPN_SAME_AS_SOURCE_FOLDER)) {
    EXPECT_TRUE(catalogues.contains(entry.path().stem().string()))
        << entry.path() << " lists exceptions of a language without a catalogue";
  }
}

TEST(CatalogueFiles, EnglishTellsSignInFromConnectionAndNamesTheCountries) {
  const auto catalogues = ReadFolder();
  ASSERT_TRUE(catalogues.contains("en"));
  const auto& members = catalogues.at("en").members;
  // The members are a list in file order, so a map is built for lookup by key. Its views point
  // into catalogues, which stays alive to the end of the test.
  const std::map<std::string_view, std::string_view> english(members.begin(), members.end());
  // at throws for a row the catalogue lacks, which also fails the test.
  for (const auto& [key, value] : kEnglishRows) EXPECT_EQ(english.at(key), value) << key;
  for (const Country& country : kCountries) {
    EXPECT_EQ(english.at(std::string(kCountryPrefix) + std::string(country.code)), country.english);
  }
}

TEST(CatalogueFiles, PlaceholderReadingRefusesStrayBraces) {
  struct Case {
    std::string_view text;
    bool well_formed;
    // Only looked at for a well-formed text. It counts repeats, so "{count}{count}" has 2.
    size_t count;
  };
  const Case cases[] = {
      {"Appareils : {count} / {limit}", true, 2},
      {"{count}{count}", true, 2},
      {"Sans rien", true, 0},
      {"{count", false, 0},
      {"count}", false, 0},
      {"{}", false, 0},
      {"{Count}", false, 0},
      {"{{count}}", false, 0},
      {"{count} }", false, 0},
  };
  for (const Case& c : cases) {
    const auto placeholders = Placeholders(c.text);
    EXPECT_EQ(placeholders.has_value(), c.well_formed) << c.text;
    if (placeholders) {
      EXPECT_EQ(placeholders->size(), c.count) << c.text;
    }
  }
}

}  // namespace
}  // namespace kivovpn::app::texts
