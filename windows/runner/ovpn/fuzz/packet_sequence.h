// The input of the fuzz targets that feed one receiver a sequence of packets: records of
//   u8 action, u8 clock step (in 100 ms), u32 packet id, u8 time choice, u8 length, payload
// read until the input ends or a record is cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "windows/runner/ovpn/byte_reader.h"

namespace kivovpn::ovpn::fuzzing {

// What a record asks for: a packet as the bytes given, one sealed by the peer with the record's
// id and time, the earlier sealed packet the payload's first byte picks once more, or that packet
// with one bit (the packet id modulo its size in bits) flipped.
enum class PacketAction : uint8_t { kRaw, kSealed, kRepeat, kTampered };

struct PacketRecord {
  PacketAction action = PacketAction::kRaw;
  uint8_t flags = 0;  // the action byte's upper bits, for the target's own choices
  uint64_t clock_step_ms = 0;
  uint32_t packet_id = 0;
  uint8_t time_choice = 0;
  std::span<const uint8_t> payload;
};

inline bool ReadPacketRecord(ByteReader& reader, PacketRecord& record) {
  uint8_t action = 0;
  uint8_t step = 0;
  uint8_t length = 0;
  if (!reader.ReadU8(action) || !reader.ReadU8(step) || !reader.ReadU32(record.packet_id) ||
      !reader.ReadU8(record.time_choice) || !reader.ReadU8(length) ||
      !reader.ReadBytes(length, record.payload)) {
    return false;
  }
  record.action = static_cast<PacketAction>(action & 3);
  record.flags = action >> 2;
  record.clock_step_ms = uint64_t{step} * 100;
  return true;
}

// The earlier packet a kRepeat or kTampered record picks; nullptr when there is none.
template <typename Packets>
const typename Packets::value_type* PickEarlier(const Packets& sent, const PacketRecord& record) {
  if (sent.empty()) return nullptr;
  const uint8_t pick = record.payload.empty() ? 0 : record.payload[0];
  return &sent[pick % sent.size()];
}

// The packet with the bit a kTampered record picks flipped.
inline std::vector<uint8_t> Tampered(std::vector<uint8_t> packet, const PacketRecord& record) {
  if (packet.empty()) return packet;
  const size_t bit = record.packet_id % (packet.size() * 8);
  packet[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return packet;
}

}  // namespace kivovpn::ovpn::fuzzing
