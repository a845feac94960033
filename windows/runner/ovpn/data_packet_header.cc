/*
 * Reads and writes the clear header of data packets. ParseDataPacket returns views into the
 * caller's packet, not copies, so that memory must outlive the DataPacket. Both writers go through
 * WriteDataV2Header, which checks the ids before it touches the output.
 */
#include "windows/runner/ovpn/data_packet_header.h"

#include <array>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/byte_writer.h"
#include "windows/runner/ovpn/opcode.h"

namespace kivovpn::ovpn {

std::optional<DataPacket> ParseDataPacket(std::span<const uint8_t> packet) {
  ByteReader reader(packet);
  uint8_t first = 0;
  if (!reader.ReadU8(first)) return std::nullopt;
  const std::optional<OpcodeByte> op = ParseOpcodeByte(first);
  if (!op || !IsDataOpcode(op->opcode)) return std::nullopt;
  DataPacket data;
  data.key_id = op->key_id;
  if (op->opcode == Opcode::kDataV2) {
    uint32_t peer_id = 0;
    if (!reader.ReadU24(peer_id)) return std::nullopt;
    data.peer_id = peer_id;
  }
  // The header is what the reader has consumed so far: of a 30-byte packet, 29 bytes remain after
  // a P_DATA_V1 header and 26 after a P_DATA_V2 one.
  data.header = packet.first(packet.size() - reader.remaining());
  data.payload = reader.Rest();
  return data;
}

bool AppendDataV2Header(uint8_t key_id, uint32_t peer_id, std::vector<uint8_t>& out) {
  std::array<uint8_t, kDataV2HeaderSize> header{};
  if (!WriteDataV2Header(key_id, peer_id, header)) return false;
  AppendBytes(out, header);
  return true;
}

bool WriteDataV2Header(uint8_t key_id, uint32_t peer_id, std::span<uint8_t, kDataV2HeaderSize> out) {
  if (peer_id > kMaxPeerId || key_id > kMaxKeyId) return false;
  out[0] = MakeOpcodeByte(Opcode::kDataV2, key_id);
  // Big-endian: peer id 0x012345 becomes 01 23 45.
  out[1] = static_cast<uint8_t>(peer_id >> 16);
  out[2] = static_cast<uint8_t>(peer_id >> 8);
  out[3] = static_cast<uint8_t>(peer_id);
  return true;
}

}  // namespace kivovpn::ovpn
