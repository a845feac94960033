/*
 * Pins the byte format of the boot protection record and the rules made from it. Records written
 * out by hand are compared with what the builder gives and fed to the parser, so a change made to
 * both sides alike still fails here. The tests go from an owner record to its filters, to bytes
 * and back, then through contents that must be refused, and end with the rendered nft text.
 */
#include "windows/runner/service/protection/boot_protection_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::protection {
namespace {

using platform::FilterDirection;
using platform::FilterFamily;

// Takes a view, so the zero bytes inside a std::string are kept. For the same reason the literals
// that contain a zero are given an explicit length.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

const FilteringOwnerRecord kOwner{VpnProtocol::kOpenVpn, {}, "S-1-22-1-4242"};
// Written out by hand: inbound IPv4, inbound IPv6, outbound IPv4, outbound IPv6, forwarded IPv4,
// forwarded IPv6, then the owner record of OpenVPN with all three settings.
const std::string kSixFilters = std::string("KIBT\x01\x06\x00\x02\x01\x03\x04\x06", 12) +
                                std::string("KINP\x01\x01\x07\x0d", 8) + "S-1-22-1-4242";
// The same as a record written before forwarded packets had a boot-time filter.
const std::string kFourFilters =
    std::string("KIBT\x01\x04\x00\x02\x01\x03", 10) + kSixFilters.substr(12);

TEST(BootProtectionRecord, KeepsTheSixBootTimeFiltersOfAKillSwitchAndItsOwner) {
  const auto protection = DescribeBootProtection(kOwner);
  ASSERT_TRUE(protection);
  const std::vector<BootFilter> expected = {
      {FilterDirection::kInbound, FilterFamily::kIpv4},
      {FilterDirection::kInbound, FilterFamily::kIpv6},
      {FilterDirection::kOutbound, FilterFamily::kIpv4},
      {FilterDirection::kOutbound, FilterFamily::kIpv6},
      {FilterDirection::kForward, FilterFamily::kIpv4},
      {FilterDirection::kForward, FilterFamily::kIpv6},
  };
  EXPECT_EQ(protection->filters, expected);
  EXPECT_EQ(protection->owner, kOwner);
  const auto built = BuildBootProtectionRecord(*protection);
  ASSERT_TRUE(built);
  // Byte for byte and in this order: a record on disk may be read by another build than the one
  // that wrote it.
  EXPECT_EQ(*built, Bytes(kSixFilters));
  EXPECT_EQ(ParseBootProtectionRecord(*built), protection);
  // An earlier record still loads its four.
  const auto earlier = ParseBootProtectionRecord(Bytes(kFourFilters));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->filters, std::vector<BootFilter>(expected.begin(), expected.begin() + 4));
}

TEST(BootProtectionRecord, ASetWithoutTheKillSwitchHasNothingToKeep) {
  // The first setting is the kill switch. With it off, the other two being on is not enough to
  // keep anything.
  for (const NetworkProtectionSettings settings :
       {NetworkProtectionSettings{false, true, true},
        NetworkProtectionSettings{false, false, false}}) {
    EXPECT_FALSE(DescribeBootProtection({VpnProtocol::kWireGuard, settings, "S-1-5-18"}));
  }
  // The builder refuses such an owner by itself, even when the set was put together by hand and
  // does hold a filter.
  EXPECT_FALSE(BuildBootProtectionRecord(
      {{{}}, {VpnProtocol::kWireGuard, {false, true, true}, "S-1-5-18"}}));
}

TEST(BootProtectionRecord, RefusesEveryOtherContent) {
  // Four bytes of magic, one of version, one of count and four filters put the owner record at
  // offset 10.
  const std::string owner = kFourFilters.substr(10);
  const std::string head = "KIBT\x01";
  struct Case {
    std::string bytes;
    const char* why;
  };
  // Most cases change one thing in a valid record. Offsets count from its start: 13 is the last
  // byte of the owner record's magic (10 + 3), and 16 is its settings byte (10 + 6), where 7
  // becomes 6 and only the kill switch is cleared.
  const Case kCases[] = {
      {"", "empty"},
      {kFourFilters.substr(0, 5), "no count"},
      {"KIBU" + kFourFilters.substr(4), "magic"},
      {"KIBT\x02" + kFourFilters.substr(5), "version 2"},
      {head + std::string("\x00", 1) + owner, "no filter"},
      {head + std::string("\x07\x00\x01\x02\x03\x04\x06\x00", 8) + owner, "seven filters"},
      {head + std::string("\x01\x05", 2) + owner, "a filter byte both outbound and forwarded"},
      {head + std::string("\x01\x08", 2) + owner, "a filter byte with bit 3"},
      {head + std::string("\x01\x80", 2) + owner, "a filter byte with bit 7"},
      {head + std::string("\x02\x01\x01", 3) + owner, "one filter twice"},
      {head + std::string("\x04\x00\x02\x01", 4), "the count runs past the filters"},
      {kFourFilters.substr(0, 10), "no owner record"},
      {kFourFilters + "2", "a byte after the owner record"},
      {kFourFilters.substr(0, kFourFilters.size() - 1), "a short owner record"},
      {kFourFilters.substr(0, 16) + "\x06" + kFourFilters.substr(17),
       "the owner without the kill switch"},
      {kFourFilters.substr(0, 13) + "Q" + kFourFilters.substr(14), "the owner record's magic"},
      {std::string(kMaxBootProtectionRecordSize + 1, 'K'), "too long"},
  };
  for (const auto& c : kCases) EXPECT_FALSE(ParseBootProtectionRecord(Bytes(c.bytes))) << c.why;
  // The unchanged base is accepted, so the refusals above come from what each case changed.
  EXPECT_TRUE(ParseBootProtectionRecord(Bytes(kFourFilters)));
  // The longest owner makes the longest record.
  const auto longest = BuildBootProtectionRecord(
      *DescribeBootProtection({VpnProtocol::kWireGuard, {}, "S-1-" + std::string(180, '7')}));
  ASSERT_TRUE(longest);
  // The limit is exact: 6 bytes of head, 6 filters, 8 bytes before the account and its 184
  // characters make 204. One byte more is among the refused cases.
  EXPECT_EQ(longest->size(), kMaxBootProtectionRecordSize);
  EXPECT_TRUE(ParseBootProtectionRecord(*longest));
}

TEST(BootProtectionRecord, RendersNonLoopbackDropsAndNothingElse) {
  const auto protection = ParseBootProtectionRecord(Bytes(kSixFilters));
  ASSERT_TRUE(protection);
  const auto rules = BootFilterRules(*protection);
  // In the order of the record's filters. The last pair reads like the outbound one because
  // forwarded packets are also matched by the interface they leave through; the direction is not
  // part of the text.
  const char* const kExpected[] = {
      "meta nfproto ipv4 iifname != \"lo\" drop", "meta nfproto ipv6 iifname != \"lo\" drop",
      "meta nfproto ipv4 oifname != \"lo\" drop", "meta nfproto ipv6 oifname != \"lo\" drop",
      "meta nfproto ipv4 oifname != \"lo\" drop", "meta nfproto ipv6 oifname != \"lo\" drop",
  };
  // Stops the test on a mismatch, since the loop indexes kExpected by the number of rules.
  ASSERT_EQ(rules.size(), std::size(kExpected));
  for (size_t i = 0; i < rules.size(); ++i) {
    std::string text;
    std::string reason;
    ASSERT_EQ(platform::RenderFilterRule(rules[i], text, reason), platform::kErrorSuccess)
        << reason;
    EXPECT_EQ(text, std::string(kExpected[i]) + " comment \"KivoVPN — protection au démarrage\"");
  }
}

}  // namespace
}  // namespace kivovpn::protection
