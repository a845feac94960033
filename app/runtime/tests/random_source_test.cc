/*
 * Checks the mapping from random bytes to a double in [0, 1) with constant bytes, then that the
 * system source does not repeat itself.
 */
#include "app/runtime/random_source.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "app/runtime/testing/repeated_byte_random_source.h"

namespace kivovpn::app {
namespace {

// For 0x80 the top bits of the first seven bytes give the seven terms; the eighth byte's bit is
// lost in the shift by 11.
TEST(RandomUnit, UsesFiftyThreeBitsOverTwoToTheFiftyThree) {
  const struct {
    uint8_t byte;
    double unit;
  } kCases[] = {
      {0x00, 0.0},
      {0xff, 1.0 - 1.0 / 9007199254740992.0},  // the largest double below 1
      {0x80, 0.5 + 0.5 / 256 + 0.5 / 65536 + 0.5 / 16777216 + 0.5 / 4294967296.0 +
                 0.5 / 1099511627776.0 + 0.5 / 281474976710656.0},  // 0x8080...80 >> 11
  };
  for (const auto& c : kCases) {
    testing::RepeatedByteRandomSource source(c.byte);
    EXPECT_EQ(RandomUnit(source), c.unit) << int(c.byte);
    EXPECT_LT(RandomUnit(source), 1.0);
  }
}

TEST(SecureRandomSource, DrawsDifferentBytesEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::array<uint8_t, 16> bytes{};
    SecureRandomSource().Fill(bytes);
    seen.emplace(bytes.begin(), bytes.end());
    const double unit = RandomUnit(SecureRandomSource());
    EXPECT_GE(unit, 0.0);
    EXPECT_LT(unit, 1.0);
  }
  // Among 100 draws of 128 bits, a chance repeat is practically impossible.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kivovpn::app
