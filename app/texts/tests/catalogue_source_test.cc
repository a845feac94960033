/*
 * Checks how the text of one catalogue file is read and how its keys are compared with French.
 * ReadCatalogueSource takes a file name and its content and gives either a source with its code
 * and members or an error that says why not; CompareKeysWithFrench gives an empty text or the
 * first difference. Names and contents are literals, so the tests open no file. Messages are
 * matched by a part of their wording, which has to stay in them when they are reworded.
 */
#include "app/texts/tools/catalogue_source.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kivovpn::app::texts {
namespace {

TEST(ReadCatalogueSource, RefusesWhatIsNotACatalogueOfStrings) {
  struct Case {
    std::string_view name;
    std::string_view content;
    std::string_view error;  // a part of the reason given; empty when the file is accepted
  };
  // The rows about names carry "{}", which is valid content, so only the name can be at fault; the
  // later ones use the valid name en.json. The zh_Hant content starts with a UTF-8 byte order
  // mark, which is accepted. An empty object passes as well, since missing keys are left to
  // CompareKeysWithFrench. The last row has a repeated name inside a nested object and expects
  // that to be reported rather than the value not being a string.
  const Case cases[] = {
      {"fr.json", R"({"Annuler": "Annuler", "Fermer": "Fermer"})", ""},
      {"pt_BR.json", R"({})", ""},
      {"zh_Hant.json", "\xef\xbb\xbf{\"Fermer\": \"\xe9\x97\x9c\xe9\x96\x89\"}", ""},
      // Named by a storage value, exactly.
      {"pt-BR.json", "{}", "storage value"},
      {"pt.json", "{}", "storage value"},
      {"FR.json", "{}", "storage value"},
      {"system.json", "{}", "storage value"},
      {"fr.json~", "{}", "storage value"},
      {"fr", "{}", "storage value"},
      {".json", "{}", "storage value"},
      {"fr.txt", "{}", "storage value"},
      // One object of strings.
      {"en.json", R"(["Fermer"])", "one JSON object"},
      {"en.json", R"("Fermer")", "one JSON object"},
      {"en.json", R"({"Fermer": 1})", "\"Fermer\" is not a string"},
      {"en.json", R"({"Fermer": null})", "is not a string"},
      {"en.json", R"({"Fermer": ["Close"]})", "is not a string"},
      {"en.json", R"({"Fermer": {"a": "b"}})", "is not a string"},
      {"en.json", R"({"Fermer": "Close"} {})", "not valid JSON"},
      {"en.json", R"({"Fermer": "Close",})", "not valid JSON"},
      {"en.json", "", "not valid JSON"},
      {"en.json", "{\"Fermer\": \"Clo\xc3\"}", "not valid JSON"},  // ill-formed UTF-8
      // Each name once, also where the parser would keep the last one.
      {"en.json", R"({"Fermer": "Close", "Annuler": "Cancel", "Fermer": "Shut"})",
       "\"Fermer\" appears twice"},
      {"en.json", R"({"Fermer": {"x": "1", "x": "2"}})", "\"x\" appears twice"},
  };
  for (const Case& c : cases) {
    const CatalogueSourceRead read = ReadCatalogueSource(c.name, c.content);
    if (c.error.empty()) {
      EXPECT_TRUE(read.source.has_value()) << c.name << " " << c.content << ": " << read.error;
    } else {
      // A refused file must leave source empty, so a caller can tell the outcome from source
      // alone.
      EXPECT_FALSE(read.source.has_value()) << c.name << " " << c.content;
      EXPECT_NE(read.error.find(c.error), std::string::npos)
          << c.name << " " << c.content << ": " << read.error;
    }
  }
}

TEST(ReadCatalogueSource, KeepsTheMembersInTheFilesOrder) {
  // The keys are not in alphabetical order and one value is empty, so sorting the members or
  // dropping one would show. The order has to survive because the comparison with French checks
  // it.
  const CatalogueSourceRead read =
      ReadCatalogueSource("pt_BR.json", R"({"Zut": "z", "Annuler": "Cancelar", "Été": ""})");
  ASSERT_TRUE(read.source.has_value()) << read.error;
  EXPECT_EQ(read.source->code, "pt_BR");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Zut", "z"}, {"Annuler", "Cancelar"}, {"Été", ""}};
  EXPECT_EQ(read.source->members, expected);
}

TEST(CompareKeysWithFrench, NamesTheFirstDifference) {
  const CatalogueSource french{"fr", {{"Annuler", "Annuler"}, {"Fermer", "Fermer"}}};
  struct Case {
    CatalogueSource other;
    std::string_view difference;  // a part of it; empty when the keys agree
  };
  // "Fermer " with a space at its end is a key of its own. That catalogue both lacks "Fermer" and
  // has one too many, and the extra key is the one reported. The last row has the same keys
  // swapped, so only the order is left to name.
  const Case cases[] = {
      {{"en", {{"Annuler", "Cancel"}, {"Fermer", "Close"}}}, ""},
      {{"en", {{"Annuler", "Cancel"}}}, "lacks the key \"Fermer\""},
      {{"en", {{"Annuler", "Cancel"}, {"Fermer", "Close"}, {"Ouvrir", "Open"}}},
       "has the key \"Ouvrir\""},
      {{"en", {{"Annuler", "Cancel"}, {"Fermer ", "Close"}}}, "has the key \"Fermer \""},
      {{"en", {{"Fermer", "Close"}, {"Annuler", "Cancel"}}}, "order"},
  };
  for (const Case& c : cases) {
    const std::string difference = CompareKeysWithFrench(french, c.other);
    if (c.difference.empty()) {
      EXPECT_EQ(difference, "");
    } else {
      EXPECT_NE(difference.find(c.difference), std::string::npos) << difference;
    }
  }
}

}  // namespace
}  // namespace kivovpn::app::texts
