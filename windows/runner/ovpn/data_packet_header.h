// The header in front of data-channel packets: one opcode byte (P_DATA_V1) or the opcode byte
// and a 24-bit peer id the server assigned (P_DATA_V2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivovpn::ovpn {

inline constexpr size_t kDataV2HeaderSize = 4;
inline constexpr uint32_t kMaxPeerId = 0xFFFFFF;

struct DataPacket {
  uint8_t key_id = 0;
  std::optional<uint32_t> peer_id;   // only in P_DATA_V2
  std::span<const uint8_t> header;   // the opcode byte and peer id, authenticated by the cipher
  std::span<const uint8_t> payload;  // the encrypted rest
};

// Splits a P_DATA_V1 or P_DATA_V2 packet; nullopt for anything else or a short header.
std::optional<DataPacket> ParseDataPacket(std::span<const uint8_t> packet);
// Writes the P_DATA_V2 header; false (nothing written) for a peer id above 24 bits.
bool AppendDataV2Header(uint8_t key_id, uint32_t peer_id, std::vector<uint8_t>& out);
// The same into the first bytes of a buffer that already holds the rest of the packet.
bool WriteDataV2Header(uint8_t key_id, uint32_t peer_id, std::span<uint8_t, kDataV2HeaderSize> out);

}  // namespace kivovpn::ovpn
