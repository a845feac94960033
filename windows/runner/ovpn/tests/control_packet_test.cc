/*
 * Tests the byte layout of control packets in both directions: rows of hex go through the parsers,
 * and what is accepted is written out again and must give the same bytes. Header and body are
 * handled apart, and the opcode is passed along with the body because it decides which fields the
 * body must have.
 */
#include "windows/runner/ovpn/control_packet.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "windows/runner/common/testing/hex.h"

namespace kivovpn::ovpn {
namespace {

using kivovpn::testing::FromHex;
using kivovpn::testing::ToHex;

// `hex` is the body alone, without the opcode byte and session id that ParseControlHeader reads.
struct Case {
  Opcode opcode;
  std::string_view hex;
  bool accepted;
};
// A body is the ack count, four bytes per acked id, the eight-byte remote session if the count is
// not zero, then message id and payload unless the opcode is kAckV1. In the first row that is 1 +
// 4 + 8 + 4 = 17 bytes before the payload.
constexpr Case kCases[] = {
    // The server's stateless hard reset: ack 0 for session C, message 0, the flags TLV.
    {Opcode::kControlHardResetServerV2,
     "01 00000000 c1c2c3c4c5c6c7c8 00000000 0001 0002 0001", true},
    // The client's first reset: no acks, message 0, empty payload.
    {Opcode::kControlHardResetClientV3, "00 00000000", true},
    {Opcode::kControlV1, "00 00000005 160301", true},
    {Opcode::kControlV1, "00 000000", false},                       // short message id
    {Opcode::kControlV1, "", false},                                // no ack count
    {Opcode::kControlV1, "01 00000000 c1c2c3c4c5c6c7", false},      // short remote session
    {Opcode::kControlV1, "01 000000", false},                       // short ack id
    {Opcode::kControlV1, "09 00000000", false},                     // nine acks
    {Opcode::kAckV1, "02 00000001 00000002 c1c2c3c4c5c6c7c8", true},
    {Opcode::kAckV1, "00", false},                                   // an ack without acks
    {Opcode::kAckV1, "01 00000001 c1c2c3c4c5c6c7c8 00", false},     // bytes after the acks
    {Opcode::kAckV1,
     "08 00000000 00000001 00000002 00000003 00000004 00000005 00000006 00000007 "
     "c1c2c3c4c5c6c7c8",
     true},
    {Opcode::kDataV2, "00 00000000", false},                         // not a control opcode
};

TEST(ParseControlBody, AcceptsExactlyTheLayout) {
  for (const Case& c : kCases) {
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    const auto body = ParseControlBody(c.opcode, bytes);
    ASSERT_EQ(body.has_value(), c.accepted) << c.hex;
    if (!body) continue;
    std::vector<uint8_t> again;
    ASSERT_TRUE(AppendControlBody(c.opcode, *body, again)) << c.hex;
    // Writing the fields back shows that none was lost or misread, which acceptance alone would
    // not.
    EXPECT_EQ(ToHex(again), ToHex(bytes)) << c.hex;
  }
}

TEST(ParseControlBody, ReadsTheServerResetFields) {
  const std::vector<uint8_t> bytes =
      FromHex("01 00000000 c1c2c3c4c5c6c7c8 00000000 0001 0002 0001");
  const auto body = ParseControlBody(Opcode::kControlHardResetServerV2, bytes);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->acks.count, 1u);
  EXPECT_EQ(body->acks.ids[0], 0u);
  EXPECT_EQ(body->acks.remote_session.bytes[0], 0xc1);
  EXPECT_EQ(body->message_id, 0u);
  EXPECT_EQ(ToHex({body->payload.begin(), body->payload.end()}), "00 01 00 02 00 01");
}

TEST(AppendControlBody, RefusesFieldsThatDoNotFitTheOpcode) {
  std::vector<uint8_t> out;
  ControlBody ack_without_acks;
  EXPECT_FALSE(AppendControlBody(Opcode::kAckV1, ack_without_acks, out));
  ControlBody control_without_id;
  EXPECT_FALSE(AppendControlBody(Opcode::kControlV1, control_without_id, out));
  ControlBody ack_with_id;
  ack_with_id.acks.count = 1;
  ack_with_id.message_id = 3;
  EXPECT_FALSE(AppendControlBody(Opcode::kAckV1, ack_with_id, out));
  // All three calls share `out`, so this shows that a refused body leaves no bytes behind.
  EXPECT_TRUE(out.empty());
}

struct HeaderCase {
  std::string_view hex;
  bool accepted;
};
// The upper five bits of the first byte are the opcode, the lower three the key id: 0x50 >> 3 is
// 10 and 0x20 >> 3 is 4, both control, while 0x48 >> 3 is 9, a data opcode.
constexpr HeaderCase kHeaderCases[] = {
    {"50 0102030405060708", true},
    {"20 0102030405060708 ff", true},  // the rest is the body's
    {"50 01020304050607", false},      // short session id
    {"48 0102030405060708", false},    // data
    {"08 0102030405060708", false},    // obsolete
    {"", false},
};

TEST(ParseControlHeader, ReadsOpcodeAndSession) {
  for (const HeaderCase& c : kHeaderCases) {
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    const auto header = ParseControlHeader(bytes);
    ASSERT_EQ(header.has_value(), c.accepted) << c.hex;
    if (!header) continue;
    std::vector<uint8_t> again;
    AppendControlHeader(*header, again);
    // Only the header is compared, so the trailing ff of the second row is left out.
    EXPECT_EQ(ToHex(again), ToHex({bytes.begin(), bytes.begin() + kControlHeaderSize}));
  }
}

}  // namespace
}  // namespace kivovpn::ovpn
