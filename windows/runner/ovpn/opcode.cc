/*
 * Packs and unpacks the packet's first byte and sorts opcodes into data, acknowledged and reset
 * kinds.
 */
#include "windows/runner/ovpn/opcode.h"

namespace kivovpn::ovpn {
namespace {
constexpr uint8_t kFirstOpcode = 3;
constexpr uint8_t kLastOpcode = 11;
constexpr uint8_t kKeyIdMask = 0x07;
constexpr int kOpcodeShift = 3;
}  // namespace

// For example, 0x4A shifted right by 3 is 9, kDataV2, and its low bits give key id 2. The range
// check comes before the cast, so only named opcodes result.
std::optional<OpcodeByte> ParseOpcodeByte(uint8_t byte) {
  const uint8_t value = byte >> kOpcodeShift;
  if (value < kFirstOpcode || value > kLastOpcode) return std::nullopt;
  return OpcodeByte{static_cast<Opcode>(value), static_cast<uint8_t>(byte & kKeyIdMask)};
}

uint8_t MakeOpcodeByte(Opcode opcode, uint8_t key_id) {
  // The mask keeps a key id above 7 from spilling into the opcode bits; 8 would become 0.
  return static_cast<uint8_t>(static_cast<uint8_t>(opcode) << kOpcodeShift | (key_id & kKeyIdMask));
}

bool IsDataOpcode(Opcode opcode) { return opcode == Opcode::kDataV1 || opcode == Opcode::kDataV2; }

bool CarriesMessageId(Opcode opcode) { return !IsDataOpcode(opcode) && opcode != Opcode::kAckV1; }

bool IsReset(Opcode opcode) {
  return opcode == Opcode::kControlSoftResetV1 || opcode == Opcode::kControlHardResetClientV2 ||
         opcode == Opcode::kControlHardResetServerV2 || opcode == Opcode::kControlHardResetClientV3;
}

}  // namespace kivovpn::ovpn
