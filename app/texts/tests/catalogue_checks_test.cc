// The translation rules on small catalogues: one fault each, and the texts each rule lets pass.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/texts/tools/catalogue_checks.h"
#include "app/texts/tools/catalogue_source.h"

namespace kivovpn::app::texts {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Four keys that the rules treat differently: a plain word, a text with a placeholder, a name that
// stays the same in each language, and a country spelt alike in French and English. The small
// number matters too, as it brings the exception limit down to zero.
const CatalogueSource kFrench{.code = "fr",
                              .members = {
                                  {"Fermer", "Fermer"},
                                  {"Serveurs : {count}", "Serveurs : {count}"},
                                  {"Windows", "Windows"},
                                  {"@country:CA", "Canada"},
                              }};
// Differs from French in the first two values, so a text left as in French can be told from one
// left as in English. The other two are equal in both.
const CatalogueSource kEnglish{.code = "en",
                               .members = {
                                   {"Fermer", "Close"},
                                   {"Serveurs : {count}", "Servers: {count}"},
                                   {"Windows", "Windows"},
                                   {"@country:CA", "Canada"},
                               }};

// French's keys with `values` in its order.
CatalogueSource Catalogue(std::string code, std::vector<std::string> values) {
  // The values are matched to the keys by position, so there must be at least one for each French
  // key, in the same order: values[i] is not range-checked.
  CatalogueSource source{.code = std::move(code), .members = {}};
  for (size_t i = 0; i < kFrench.members.size(); ++i) {
    source.members.emplace_back(kFrench.members[i].first, values[i]);
  }
  return source;
}

// Runs the rules against the two small source catalogues and returns one message for each fault,
// so an empty result is a pass. The exceptions are French keys whose value may stay as in the
// source.
std::vector<std::string> Check(const CatalogueSource& catalogue,
                               const std::set<std::string, std::less<>>& exceptions = {}) {
  return CheckTranslation(kFrench, kEnglish, catalogue, exceptions);
}

TEST(CatalogueChecks, GoodCataloguesPass) {
  const CatalogueSource good[] = {
      Catalogue("de", {"Schließen", "Server: {count}", "Windows", "Kanada"}),
      Catalogue("es", {"Cerrar", "Servidores: {count}", "Windows", "Canadá"}),
      Catalogue("ru", {"Закрыть", "Серверы: {count}", "Windows", "Канада"}),
      Catalogue("ja", {"閉じる", "サーバー：{count}", "Windows", "カナダ"}),
      // Right to left: a value that starts with a placeholder or a name opens with U+200F.
      Catalogue("ar", {"إغلاق", "\u200F{count} خوادم", "\u200FWindows", "كندا"}),
      Catalogue("he", {"סגירה", "שרתים: {count}", "\u200FWindows", "קנדה"}),
      // Persian spells with the zero-width non-joiner.
      Catalogue("fa", {"بستن", "سرورها: {count}", "\u200FWindows", "کانادا\u200Cها"}),
  };
  for (const CatalogueSource& catalogue : good) {
    // Comparing with an empty vector, rather than asking whether the result is empty, makes a
    // failure print the faults themselves.
    EXPECT_EQ(Check(catalogue), std::vector<std::string>{}) << catalogue.code;
  }
  // French and English pass their own check, although their values are by nature the source texts:
  // the rules against a text left as in French or English do not count against these two.
  EXPECT_EQ(Check(kEnglish, {}), std::vector<std::string>{});
  EXPECT_EQ(Check(kFrench, {}), std::vector<std::string>{});
}

TEST(CatalogueChecks, EachRuleFailsItsBadCatalogue) {
  struct Case {
    CatalogueSource catalogue;
    std::string_view fault;
  };
  // Each row spoils one value of a catalogue that passes above, so one rule fires. The Russian
  // "Servers : {count}" has a space before the colon: it equals neither the French nor the English
  // text, which leaves the missing Cyrillic as its only fault. The Japanese row has letters, but
  // Cyrillic ones, so the script has to be the right one. The last value ends in a lead byte with
  // nothing after it.
  const Case cases[] = {
      {Catalogue("de", {"Fermer", "Server: {count}", "Windows", "Kanada"}), "left as in French"},
      {Catalogue("de", {"Close", "Server: {count}", "Windows", "Kanada"}), "left as in English"},
      {Catalogue("ru", {"Закрыть", "Servers : {count}", "Windows", "Канада"}),
       "holds no letter of the language's script"},
      {Catalogue("ja", {"Закрыть", "サーバー：{count}", "Windows", "カナダ"}),
       "holds no letter of the language's script"},
      {Catalogue("ar", {"إغلاق", "{count} خوادم", "\u200FWindows", "كندا"}),
       "starts left to right without U+200F"},
      {Catalogue("de", {"Schlie\tßen", "Server: {count}", "Windows", "Kanada"}),
       "holds the control character U+0009"},
      {Catalogue("de", {"Schließen\u202E", "Server: {count}", "Windows", "Kanada"}),
       "holds the control character U+202E"},
      {Catalogue("de", {"Schließen ", "Server: {count}", "Windows", "Kanada"}),
       "starts or ends with a space"},
      {Catalogue("de", {"\u00A0Schließen", "Server: {count}", "Windows", "Kanada"}),
       "starts or ends with a space"},
      {Catalogue("de", {"Schlie\xC3", "Server: {count}", "Windows", "Kanada"}), "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto faults = Check(c.catalogue);
    // Exactly one fault shows that the row sets off its own rule and no other. ASSERT also
    // protects the front call below from an empty vector.
    ASSERT_EQ(faults.size(), 1u) << c.fault;
    EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
  }
}

TEST(CatalogueChecks, OnlyALatinScriptLanguageKeepsReviewedExceptionsWithinTwoPercent) {
  const CatalogueSource german =
      Catalogue("de", {"Fermer", "Server: {count}", "Windows", "Kanada"});
  // Four keys allow no exception at 2 %: the limit is checked as well as the rule it lifts.
  const auto faults = Check(german, {"Fermer"});
  // The exception lifts the fault for "Fermer" being left as in French, so the one that remains
  // comes from the limit: 2 % of 4 keys is 0.08, rounded down to 0.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults.front().find("more than 0"), std::string::npos) << faults.front();
  // 2 % of 614 is 12.28, and the fraction is dropped.
  EXPECT_EQ(MaxExceptions(614), 12u);

  // These texts pass without exceptions, so the fault comes from the exception itself. Only the
  // first message is read, since one exception among four keys is over the limit as well.
  const auto russian =
      Check(Catalogue("ru", {"Закрыть", "Серверы: {count}", "Windows", "Канада"}), {"Fermer"});
  ASSERT_FALSE(russian.empty());
  EXPECT_NE(russian.front().find("only a Latin-script language"), std::string::npos);

  // "Ouvrir" is not among the French keys. Here the last message is read, so this test depends on
  // unknown keys being reported after the limit.
  const auto unknown =
      Check(Catalogue("es", {"Cerrar", "Servidores: {count}", "Windows", "Canadá"}), {"Ouvrir"});
  ASSERT_FALSE(unknown.empty());
  EXPECT_NE(unknown.back().find("is not a key"), std::string::npos);
}

}  // namespace
}  // namespace kivovpn::app::texts
