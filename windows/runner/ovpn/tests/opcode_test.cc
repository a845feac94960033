/*
 * Takes the packet's first byte apart and puts it together again: each table byte is parsed, and
 * an accepted one is rebuilt from its opcode and key id, so the parser and the builder must agree
 * on one layout. A second test samples the predicates that sort opcodes into messages, resets and
 * data.
 */
#include "windows/runner/ovpn/opcode.h"

#include <gtest/gtest.h>

namespace kivovpn::ovpn {
namespace {

// The opcode sits in the upper five bits and the key id in the lower three: 0x1A is 3 * 8 + 2, a
// soft reset under key 2. For a refused byte the last two fields are not compared.
struct Case {
  uint8_t byte;
  bool accepted;
  Opcode opcode;
  uint8_t key_id;
};
constexpr Case kCases[] = {
    {0x08, false, {}, 0},                                  // hard reset client V1: obsolete
    {0x10, false, {}, 0},                                  // hard reset server V1: obsolete
    {0x00, false, {}, 0},                                  // opcode 0
    {0x60, false, {}, 0},                                  // opcode 12
    {0xF8, false, {}, 0},                                  // opcode 31
    {0x1A, true, Opcode::kControlSoftResetV1, 2},
    {0x20, true, Opcode::kControlV1, 0},
    {0x27, true, Opcode::kControlV1, 7},
    {0x28, true, Opcode::kAckV1, 0},
    {0x31, true, Opcode::kDataV1, 1},
    {0x38, true, Opcode::kControlHardResetClientV2, 0},
    {0x40, true, Opcode::kControlHardResetServerV2, 0},
    {0x4B, true, Opcode::kDataV2, 3},
    {0x50, true, Opcode::kControlHardResetClientV3, 0},
    {0x58, true, Opcode::kControlWkcV1, 0},
};

TEST(ParseOpcodeByte, AcceptsOpcodesThreeToElevenWithTheirKeyId) {
  for (const Case& c : kCases) {
    const auto parsed = ParseOpcodeByte(c.byte);
    ASSERT_EQ(parsed.has_value(), c.accepted) << int{c.byte};
    // A refused byte has no value to read, so only accepted rows reach the checks below.
    if (!parsed) continue;
    EXPECT_EQ(parsed->opcode, c.opcode) << int{c.byte};
    EXPECT_EQ(parsed->key_id, c.key_id) << int{c.byte};
    EXPECT_EQ(MakeOpcodeByte(c.opcode, c.key_id), c.byte);
  }
}

TEST(Opcode, ClassifiesMessagesResetsAndData) {
  EXPECT_FALSE(CarriesMessageId(Opcode::kAckV1));
  EXPECT_FALSE(CarriesMessageId(Opcode::kDataV2));
  EXPECT_TRUE(CarriesMessageId(Opcode::kControlWkcV1));
  EXPECT_TRUE(IsReset(Opcode::kControlHardResetServerV2));
  EXPECT_FALSE(IsReset(Opcode::kControlV1));
  EXPECT_TRUE(IsDataOpcode(Opcode::kDataV1));
}

}  // namespace
}  // namespace kivovpn::ovpn
