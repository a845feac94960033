/*
 * Checks the two hex text shapes, 64 digits in either letter case and 32 in lower case only, and
 * then uses the second to judge newly made ids.
 */
#include "windows/runner/common/integrity/hex_id.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::integrity {
namespace {

TEST(HexTexts, ShapeChecks) {
  const std::string digits64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  ASSERT_EQ(digits64.size(), 64u);
  EXPECT_TRUE(IsHex64(digits64));
  EXPECT_FALSE(IsHex64(digits64.substr(1)));
  EXPECT_FALSE(IsHex64(digits64 + "0"));
  // One digit is dropped for the one added, so the length stays 64 and only the bad character can
  // cause the refusal.
  EXPECT_FALSE(IsHex64(digits64.substr(1) + "g"));
  EXPECT_FALSE(IsHex64(digits64.substr(1) + " "));

  const std::string lower32 = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(IsLowerHex32(lower32));
  EXPECT_FALSE(IsLowerHex32("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(IsLowerHex32(lower32.substr(1)));
  EXPECT_FALSE(IsLowerHex32(lower32 + "0"));
  EXPECT_FALSE(IsLowerHex32(""));
}

TEST(NewRandomHexId, IsFreshLowercaseHex) {
  const std::string a = NewRandomHexId();
  const std::string b = NewRandomHexId();
  EXPECT_TRUE(IsLowerHex32(a)) << a;
  EXPECT_TRUE(IsLowerHex32(b)) << b;
  // 32 hex digits hold 128 bits, so two equal random ids are not to be expected by chance.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kivovpn::integrity
