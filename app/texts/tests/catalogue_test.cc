/*
 * Checks that the tables behind FindCatalogue hold just what the JSON files of the catalogue
 * folder hold: the same languages, the same texts, and French's keys in their order. The files are
 * parsed here with the JSON library alone and not with ReadCatalogueSource, so the tables are
 * compared with a second, separate reading. The folder has to be there when the tests run, and an
 * edited file fails them until the tables are made again.
 */
#include "app/texts/catalogue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kivovpn::app::texts {
namespace {

using Json = nlohmann::ordered_json;

// The catalogue files as a plain reader sees them, by storage value.
std::map<std::string, Json> SourceFiles() {
  std::map<std::string, Json> files;
  for (const auto& entry : std::filesystem::directory_iterator(KIVOVPN_CATALOGUE_FOLDER)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The stem turns "pt_BR.json" into the storage value "pt_BR". The ordered JSON type keeps the
    // members as the file has them, which the comparison of the key order needs.
    files[entry.path().stem().string()] = Json::parse(in);
  }
  return files;
}

TEST(Catalogue, TheEmbeddedTablesAreTheFilesOfTheFolder) {
  const std::map<std::string, Json> files = SourceFiles();
  ASSERT_TRUE(files.contains("fr"));

  std::vector<std::string_view> codes(CatalogueCodes().begin(), CatalogueCodes().end());
  std::vector<std::string_view> file_codes;
  for (const auto& [code, json] : files) file_codes.push_back(code);
  EXPECT_EQ(codes, file_codes);  // the map's order is the file-name order

  std::vector<std::string_view> french_keys;
  // The views point into the parsed files, so files must stay alive and unchanged until the
  // comparison is done.
  for (const auto& [key, value] : files.at("fr").items()) french_keys.push_back(key);
  EXPECT_EQ(std::vector<std::string_view>(CatalogueKeys().begin(), CatalogueKeys().end()),
            french_keys);

  for (const auto& [code, json] : files) {
    const CatalogueTable* table = FindCatalogue(code);
    ASSERT_NE(table, nullptr) << code;
    // Equal sizes, together with the loop below finding each key of the file, show that the table
    // has no key of its own.
    EXPECT_EQ(table->size(), json.size()) << code;
    for (const auto& [key, value] : json.items()) {
      const auto found = table->find(key);
      ASSERT_NE(found, table->end()) << code << ": " << key;
      EXPECT_EQ(found->second, value.get<std::string>()) << code << ": " << key;
    }
  }
}

TEST(Catalogue, ALanguageWithoutAFileHasNoTable) {
  const std::map<std::string, Json> files = SourceFiles();
  // The lookup is exact: neither another case, a file name nor the tag "pt-BR" stands for a
  // storage value.
  for (std::string_view code : {"system", "", "FR", "fr.json", "pt-BR", "xx", "de"}) {
    if (files.contains(std::string(code))) continue;  // a catalogue that has landed since
    EXPECT_EQ(FindCatalogue(code), nullptr) << code;
  }
}

TEST(Catalogue, AHitFindsTheTextOfItsOwnLanguage) {
  const CatalogueTable* french = FindCatalogue("fr");
  ASSERT_NE(french, nullptr);
  EXPECT_EQ(french->at("Connexion"), "Connexion");
  EXPECT_EQ(french->at("@country:DE"), "Allemagne");
  EXPECT_FALSE(french->contains("Connexion "));
  EXPECT_EQ(FindCatalogue("fr"), french);  // made once, kept
  const CatalogueTable* english = FindCatalogue("en");
  ASSERT_NE(english, nullptr) << "English is a required catalogue";
  EXPECT_EQ(english->at("Connexion"), "Connection");
  EXPECT_EQ(english->at("Connexion…"), "Signing in…");
  EXPECT_EQ(english->at("@country:DE"), "Germany");
}

}  // namespace
}  // namespace kivovpn::app::texts
