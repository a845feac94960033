/*
 * Checks the conversion with one well-formed sequence of each length from one to four bytes and
 * with several malformed ones.
 */
#include "windows/runner/common/handoff/utf16_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kivovpn_handoff {
namespace {

struct Case {
  std::string_view utf8;
  // nullopt means that the text must be refused; empty input is valid and gives an empty string
  // instead.
  std::optional<std::u16string> utf16;
};

TEST(Utf8ToUtf16, ConvertsWellFormedTextOnly) {
  const Case cases[] = {
      {"", u""},
      {"\"/opt/a\" --x", u"\"/opt/a\" --x"},
      {"\xC3\xA9", u"\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC0\xAF", std::nullopt},          // overlong
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"\x80", std::nullopt},              // stray continuation
      {"\xE2\x82", std::nullopt},          // cut short
      {"\xFF", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

}  // namespace
}  // namespace kivovpn_handoff
