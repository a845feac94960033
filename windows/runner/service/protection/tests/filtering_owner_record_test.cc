/*
 * Pins the byte layout of the owner record and the grammar of the SID string inside it. A record
 * is built, compared with literal bytes and parsed back; damaged records must then give nothing,
 * and the SID check is called directly with good and bad strings. The tests share just a helper
 * that turns text into bytes, so their order does not matter.
 */
#include "windows/runner/service/protection/filtering_owner_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivovpn::protection {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FilteringOwnerRecord, BuildsTheExactBytesAndParsesThemBack) {
  const FilteringOwnerRecord record{VpnProtocol::kOpenVpn, {true, false, true}, "S-1-22-1-1000"};
  const auto built = BuildFilteringOwnerRecord(record);
  ASSERT_TRUE(built);
  // After the four magic bytes come version 1, protocol 1, the settings and the SID length.
  // Settings {true, false, true} set bits 0 and 2, which gives 5, and the 13 characters of the SID
  // give 0x0d.
  EXPECT_EQ(*built, Bytes(std::string("KINP\x01\x01\x05\x0d", 8) + "S-1-22-1-1000"));
  EXPECT_EQ(ParseFilteringOwnerRecord(*built), record);
  // The longest SID makes the longest record, 192 bytes.
  const std::string longest = "S-1-" + std::string(180, '7');
  const auto big = BuildFilteringOwnerRecord({VpnProtocol::kWireGuard, {}, longest});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 192u);
  EXPECT_EQ(ParseFilteringOwnerRecord(*big)->owner_sid, longest);
}

TEST(FilteringOwnerRecord, RefusesEveryMalformedRecord) {
  // The explicit length of 8 matters: the protocol byte is zero, and without a length the string
  // would end before it.
  const std::string good = std::string("KINP\x01\x00\x07\x08", 8) + "S-1-5-18";
  struct Case {
    std::string bytes;
    const char* why;
  };
  // The SID cases carry a length byte that matches their text (9, 8, 0 and 0xb9 = 4 + 181), so the
  // length check cannot be what refuses them.
  const Case kCases[] = {
      {good.substr(0, 12), "12 bytes"},
      {std::string("KINQ") + good.substr(4), "magic"},
      {good.substr(0, 4) + "\x02" + good.substr(5), "version 2"},
      {good.substr(0, 5) + "\x02" + good.substr(6), "protocol 2"},
      {good.substr(0, 6) + "\x0f" + good.substr(7), "settings bit 3"},
      {good.substr(0, 7) + "\x09" + good.substr(8), "length byte says 9"},
      {good + "0", "one byte more than the length byte"},
      {std::string("KINP\x01\x00\x07\x09", 8) + "S-1-5--18", "two hyphens in a row"},
      {std::string("KINP\x01\x00\x07\x08", 8) + "S-1-5-1-", "trailing hyphen"},
      {std::string("KINP\x01\x00\x07\x00", 8), "no SID"},
      {std::string("KINP\x01\x00\x07\xb9", 8) + "S-1-" + std::string(181, '1'), "SID of 185"},
  };
  for (const auto& c : kCases) {
    const auto bytes = Bytes(c.bytes);
    EXPECT_FALSE(ParseFilteringOwnerRecord(bytes)) << c.why;
  }
  EXPECT_FALSE(ParseFilteringOwnerRecord({}));
  EXPECT_TRUE(ParseFilteringOwnerRecord(Bytes(good)));
}

TEST(IsValidSidString, FollowsTheSidGrammar) {
  struct Case {
    std::string sid;
    bool valid;
  };
  const Case kCases[] = {
      {"S-1-5", true},
      {"S-1-5-18", true},
      {"S-1-22-1-1000", true},
      {"S-1-", false},
      {"S-1-5-", false},
      {"S-1--5", false},
      {"S-1-5--18", false},
      {"s-1-5-18", false},
      {"S-2-5-18", false},
      {"S-1-5-1a", false},
      {"S-1-" + std::string(180, '9'), true},
      {"S-1-" + std::string(181, '9'), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsValidSidString(c.sid), c.valid) << c.sid;
}

}  // namespace
}  // namespace kivovpn::protection
