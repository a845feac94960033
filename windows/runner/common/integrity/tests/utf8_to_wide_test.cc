#include "windows/runner/common/integrity/utf8_to_wide.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::integrity {
namespace {

TEST(Utf8ToWide, AcceptsOnlyWellFormedText) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"kivovpn-service", true},
      {"Donn\xC3\xA9"
       "es",
       true},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // three-byte characters
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xEF\xBF\xBE", true},              // U+FFFE is a noncharacter, still valid
      {"", false},
      {"a\0b"s, false},             // embedded NUL
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xF0\x8F\xBF\xBF", false},  // overlong, four bytes
      {"\x80", false},              // lone continuation byte
      {"a\xBF"
       "b",
       false},
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE6\x97", false},  // cut short
      {"\xC3"
       "A",
       false},  // continuation missing
      {"\xFF", false},
      {std::string(32000, 'a'), true},
      {std::string(32001, 'a'), false},
  };
  for (const Case& c : cases) {
    const std::string wide = Utf8ToWide(c.bytes);
    EXPECT_EQ(!wide.empty(), c.accepted) << testing::PrintToString(c.bytes.substr(0, 16));
    if (c.accepted) {
      EXPECT_EQ(wide, c.bytes);
    }
  }
}

}  // namespace
}  // namespace kivovpn::integrity
