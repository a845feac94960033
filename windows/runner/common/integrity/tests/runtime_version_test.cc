/*
 * Checks that version text is read strictly into three numbers and written back in the same form.
 * Refused text must leave the caller's value as it was, and the round trip ties the two functions
 * together.
 */
#include "windows/runner/common/integrity/runtime_version.h"

#include <gtest/gtest.h>

#include <optional>

namespace kivovpn::integrity {
namespace {

TEST(ParseDottedVersion, AcceptsExactlyThreeBoundedNumbers) {
  struct Case {
    std::string_view text;
    std::optional<RuntimeVersion> expected;
  };
  // The first two numbers go up to 255 and the third up to 65535; a lone 0 is fine but a leading
  // zero is not. 4294967297 is 2^32 + 1, which cut to 32 bits would read as an acceptable 1.
  const Case cases[] = {
      {"1.0.17", RuntimeVersion{1, 0, 17}},
      {"0.0.0", RuntimeVersion{0, 0, 0}},
      {"255.255.65535", RuntimeVersion{255, 255, 65535}},  // 13 characters
      {"10.20.300", RuntimeVersion{10, 20, 300}},
      {"01.0.1", std::nullopt},
      {"1.00.1", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"256.0.0", std::nullopt},
      {"1.256.0", std::nullopt},
      {"1.0.65536", std::nullopt},
      {"1.0.4294967297", std::nullopt},  // would wrap a 32-bit value
      {"1..2", std::nullopt},
      {".1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.0.17 ", std::nullopt},
      {"+1.0.0", std::nullopt},
      {"1.0.-1", std::nullopt},
      {"", std::nullopt},
      {"1.0.0.........", std::nullopt},  // 14 characters
  };
  for (const Case& c : cases) {
    // No row expects 7.7.7, so a parser that stored some parts before refusing the text would be
    // caught.
    RuntimeVersion version{7, 7, 7};
    EXPECT_EQ(ParseDottedVersion(c.text, version), c.expected.has_value()) << c.text;
    EXPECT_EQ(version, c.expected.value_or(RuntimeVersion{7, 7, 7})) << c.text;
  }
}

TEST(FormatVersion, RoundTripsThroughTheParser) {
  // Covers the lowest and highest value of each part.
  for (const RuntimeVersion v :
       {RuntimeVersion{1, 0, 17}, RuntimeVersion{0, 0, 0}, RuntimeVersion{255, 255, 65535}}) {
    RuntimeVersion parsed;
    ASSERT_TRUE(ParseDottedVersion(FormatVersion(v), parsed)) << FormatVersion(v);
    EXPECT_EQ(parsed, v);
  }
  EXPECT_EQ(FormatVersion({1, 0, 17}), "1.0.17");
}

}  // namespace
}  // namespace kivovpn::integrity
