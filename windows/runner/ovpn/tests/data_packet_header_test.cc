/*
 * Splits data packets into header fields and payload, and writes the P_DATA_V2 header that the
 * parser reads back.
 */
#include "windows/runner/ovpn/data_packet_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "windows/runner/common/testing/hex.h"

namespace kivovpn::ovpn {
namespace {

using kivovpn::testing::FromHex;

struct Case {
  std::string_view hex;
  bool accepted;
  uint8_t key_id;
  // Empty for P_DATA_V1, which has no such field. That is different from peer id 0.
  std::optional<uint32_t> peer_id;
  size_t payload_size;
};
const Case kCases[] = {
    {"48 000001 aabbccdd", true, 0, 1, 4},
    {"4a abcdef", true, 2, 0xabcdef, 0},
    {"48 0000", false, 0, std::nullopt, 0},  // short peer id
    {"31 aabb", true, 1, std::nullopt, 2},   // P_DATA_V1: one byte header
    {"20 000001", false, 0, std::nullopt, 0},  // control
    {"", false, 0, std::nullopt, 0},
};

TEST(ParseDataPacket, SplitsHeaderAndPayload) {
  for (const Case& c : kCases) {
    const auto bytes = FromHex(c.hex);
    const auto packet = ParseDataPacket(bytes);
    ASSERT_EQ(packet.has_value(), c.accepted) << c.hex;
    if (!packet) continue;
    EXPECT_EQ(packet->key_id, c.key_id) << c.hex;
    EXPECT_EQ(packet->peer_id, c.peer_id) << c.hex;
    EXPECT_EQ(packet->payload.size(), c.payload_size) << c.hex;
    // No byte is lost or counted twice: "48 000001 aabbccdd" splits into 4 and 4 of its 8 bytes.
    EXPECT_EQ(packet->header.size() + packet->payload.size(), bytes.size()) << c.hex;
  }
}

TEST(AppendDataV2Header, RoundTripsAndRefusesWidePeerIds) {
  std::vector<uint8_t> out;
  // Opcode 9 and key id 5 make 9 * 8 + 5 = 77, or 0x4d. The header alone parses as a packet with
  // an empty payload.
  ASSERT_TRUE(AppendDataV2Header(5, 0x123456, out));
  EXPECT_EQ(out, FromHex("4d 123456"));
  const auto packet = ParseDataPacket(out);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->peer_id, 0x123456u);
  EXPECT_EQ(packet->key_id, 5);
  std::vector<uint8_t> refused;
  // Both values are one above their field's range, and a refusal appends nothing, not even the
  // opcode byte.
  EXPECT_FALSE(AppendDataV2Header(0, 0x1000000, refused));
  EXPECT_FALSE(AppendDataV2Header(8, 1, refused));
  EXPECT_TRUE(refused.empty());
}

}  // namespace
}  // namespace kivovpn::ovpn
