/*
 * Checks the table of editing labels and the lookup by language code, first for coverage and then
 * for the exact characters of chosen labels.
 */
#include "app/texts/toolkit_labels.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivovpn::app::texts {
namespace {

TEST(ToolkitEditingLabels, CoversTheSevenLanguagesTheToolkitLacks) {
  const std::string_view expected[] = {"ha", "mg", "so", "yo", "ig", "rw", "ps"};
  // The loop indexes the table by position, so a size mismatch has to stop the test here.
  ASSERT_EQ(ToolkitEditingLabelTable().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ToolkitEditingLabels& labels = ToolkitEditingLabelTable()[i];
    EXPECT_EQ(labels.language, expected[i]);
    // Pointers are compared: the lookup must return the table's own entry, not a copy.
    EXPECT_EQ(FindToolkitEditingLabels(expected[i]), &labels);
    for (std::string_view label : {labels.cut, labels.copy, labels.paste, labels.select_all,
                                   labels.look_up, labels.share}) {
      EXPECT_FALSE(label.empty()) << labels.language;
    }
  }
  // Codes match exactly, so "YO" and "yo_NG" find nothing although "yo" is present.
  for (std::string_view code : {"en", "fr", "", "YO", "yo_NG", "ha_Latn"}) {
    EXPECT_EQ(FindToolkitEditingLabels(code), nullptr) << code;
  }
}

// Typed here code point by code point: a normalising editor or tool that composes the tone marks
// (or drops them) fails this.
TEST(ToolkitEditingLabels, YorubaKeepsItsToneMarksAsCombiningCharacters) {
  const ToolkitEditingLabels* yoruba = FindToolkitEditingLabels("yo");
  ASSERT_NE(yoruba, nullptr);
  EXPECT_EQ(yoruba->cut, "G\u00e9");
  EXPECT_EQ(yoruba->copy, "Da k\u1ecd");
  // Unicode has no single character for e with both a dot below and a grave accent, so U+1EB9 is
  // followed by the combining U+0300.
  EXPECT_EQ(yoruba->paste, "L\u1eb9\u0300 m\u1ecd\u0301");
  EXPECT_EQ(yoruba->select_all, "Yan gbogbo r\u1eb9\u0300");
  EXPECT_EQ(yoruba->look_up, "\u1e62\u00e0y\u1eb9\u0300w\u00f2");
  EXPECT_EQ(yoruba->share, "P\u00edn");

  const ToolkitEditingLabels* pashto = FindToolkitEditingLabels("ps");
  ASSERT_NE(pashto, nullptr);
  // The first word ends in U+064A; the similar-looking U+06CC would fail.
  EXPECT_EQ(pashto->copy, "\u06a9\u0627\u067e\u064a \u06a9\u0648\u0644");
  const ToolkitEditingLabels* hausa = FindToolkitEditingLabels("ha");
  ASSERT_NE(hausa, nullptr);
  // U+0253 is the hooked b, which a plain "b" must not replace.
  EXPECT_EQ(hausa->select_all, "Za\u0253i duka");
}

}  // namespace
}  // namespace kivovpn::app::texts
