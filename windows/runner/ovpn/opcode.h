// The first byte of every packet: the packet kind (opcode, high 5 bits) and the key slot it
// belongs to (key id, low 3 bits).
#pragma once

#include <cstdint>
#include <optional>

namespace kivovpn::ovpn {

enum class Opcode : uint8_t {
  kControlSoftResetV1 = 3,
  kControlV1 = 4,
  kAckV1 = 5,
  kDataV1 = 6,
  kControlHardResetClientV2 = 7,
  kControlHardResetServerV2 = 8,
  kDataV2 = 9,
  kControlHardResetClientV3 = 10,
  kControlWkcV1 = 11,
};

inline constexpr uint8_t kMaxKeyId = 7;

struct OpcodeByte {
  Opcode opcode;
  uint8_t key_id;
};

// Values 1 and 2 (the obsolete key method) and everything outside 3..11 are not ours to read.
std::optional<OpcodeByte> ParseOpcodeByte(uint8_t byte);
uint8_t MakeOpcodeByte(Opcode opcode, uint8_t key_id);

bool IsDataOpcode(Opcode opcode);
// Control opcodes that carry a reliable message (everything on the control channel but the ack).
bool CarriesMessageId(Opcode opcode);
// Hard and soft resets: message 0 of a key state.
bool IsReset(Opcode opcode);

}  // namespace kivovpn::ovpn
