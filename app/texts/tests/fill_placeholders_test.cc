/*
 * Fills a table of texts from one shared set of values and compares each result as UTF-8.
 */
#include "app/texts/fill_placeholders.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivovpn::app {
namespace {

TEST(FillPlaceholders, FillsNamedPlaceholdersOnceAndLeavesTheRest) {
  // The value of location contains "{count}", so a second pass would wrongly give "Paris 2". An
  // empty value still counts as a value: "{name}!" becomes "!", while "{seconds}" has no entry and
  // stays.
  const QVariantMap values = {{"count", 2},
                              {"limit", 5},
                              {"location", QStringLiteral("Paris {count}")},
                              {"name", QString()}};
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Only the innermost complete pair is replaced, so "{{count}}" keeps its outer braces and gives
  // "{2}".
  const Case cases[] = {
      {"Appareils : {count} / {limit}", "Appareils : 2 / 5"},
      {"{count}{count}", "22"},
      // A value is never filled again.
      {"Activation sur {location}…", "Activation sur Paris {count}…"},
      {"{name}!", "!"},
      // Not placeholders, or no value: left as written.
      {"{seconds} s.", "{seconds} s."},
      {"{count", "{count"},
      {"{ count}", "{ count}"},
      {"{}", "{}"},
      {"{{count}}", "{2}"},
      {"{a{count}", "{a2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FillPlaceholders(QString::fromUtf8(c.text), values).toStdString(), c.expected)
        << c.text;
  }
}

}  // namespace
}  // namespace kivovpn::app
