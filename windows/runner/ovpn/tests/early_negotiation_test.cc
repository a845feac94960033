#include "windows/runner/ovpn/early_negotiation.h"

#include <gtest/gtest.h>

#include <string_view>

#include "windows/runner/common/testing/hex.h"

namespace kivovpn::ovpn {
namespace {

using kivovpn::testing::FromHex;

struct Case {
  std::string_view hex;
  bool accepted;
  bool resend;
};
constexpr Case kCases[] = {
    {"0001 0002 0001", true, true},            // what a 2.6 server sends with its cookie
    {"", true, false},                         // a reset without records
    {"0001 0002 0000", true, false},
    {"0007 0003 aabbcc 0001 0002 0001", true, true},  // unknown type skipped
    {"0007 0003 aabb", false, false},          // truncated value
    {"0001 00", false, false},                 // truncated length
    {"0001 0001 01", false, false},            // flags of the wrong size
};

TEST(ParseEarlyNegotiation, ReadsTheFlagsAndSkipsUnknownRecords) {
  for (const Case& c : kCases) {
    const auto parsed = ParseEarlyNegotiation(FromHex(c.hex));
    ASSERT_EQ(parsed.has_value(), c.accepted) << c.hex;
    if (!parsed) continue;
    EXPECT_EQ(parsed->resend_wrapped_key(), c.resend) << c.hex;
  }
}

TEST(AppendEarlyNegotiationFlags, WritesOneRecord) {
  std::vector<uint8_t> out;
  AppendEarlyNegotiationFlags(kEarlyNegotiationResendWrappedKey, out);
  EXPECT_EQ(out, FromHex("0001 0002 0001"));
}

}  // namespace
}  // namespace kivovpn::ovpn
