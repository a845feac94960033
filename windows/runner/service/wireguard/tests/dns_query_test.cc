// The query bytes, checked against messages written out by hand.
#include "windows/runner/service/wireguard/dns_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/common/testing/hex.h"

namespace kivovpn::wireguard {
namespace {

using kivovpn::testing::FromHex;

TEST(BuildDnsQuery, WritesOneRecursiveQuestionForTheNormalisedName) {
  struct Case {
    uint16_t id;
    uint16_t type;
    std::string name;
    std::string hex;  // empty: no query
  };
  const Case cases[] = {
      {0x1234, kDnsTypeA, "Api.Example.NET.",
       "1234 0100 0001 0000 0000 0000 03617069 076578616d706c65 036e6574 00 0001 0001"},
      {0xfffe, kDnsTypeAaaa, "a", "fffe 0100 0001 0000 0000 0000 0161 00 001c 0001"},
      {0x0000, kDnsTypeA, "x-1.b2", "0000 0100 0001 0000 0000 0000 03782d31 026232 00 0001 0001"},
      {0x1234, kDnsTypeA, "_dns.example.net", ""},
      {0x1234, kDnsTypeA, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildDnsQuery(c.id, c.type, c.name), FromHex(c.hex)) << c.name;
  }
}

TEST(BuildDnsQuery, EncodesTheLongestNameInFull) {
  std::string name;
  for (int i = 0; i < 4; ++i) name += (i ? "." : "") + std::string(i < 3 ? 63 : 61, 'z');
  ASSERT_EQ(name.size(), 253u);
  const auto query = BuildDnsQuery(1, kDnsTypeA, name);
  // Header, 255 bytes of name (four length bytes, 250 letters, the zero), type and class.
  ASSERT_EQ(query.size(), 12u + 255u + 4u);
  EXPECT_EQ(query[12], 63);
  EXPECT_EQ(query[12 + 64 * 3], 61);
  EXPECT_EQ(query[12 + 254], 0);
}

}  // namespace
}  // namespace kivovpn::wireguard
