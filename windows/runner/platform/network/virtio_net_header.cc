/*
 * Converts between the raw bytes of the header and its struct, byte by byte, so the host's byte
 * order and the struct's padding play no part.
 */
#include "windows/runner/platform/network/virtio_net_header.h"

namespace kivovpn::platform {
namespace {

// The shift binds before the OR: bytes 0x34, 0x12 give 0x1234. Callers ensure offset + 1 is in
// range.
uint16_t LoadLe16(std::span<const uint8_t> in, size_t offset) {
  return static_cast<uint16_t>(in[offset] | in[offset + 1] << 8);
}

void StoreLe16(std::span<uint8_t> out, size_t offset, uint16_t value) {
  out[offset] = static_cast<uint8_t>(value);
  out[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

std::optional<VirtioNetHeader> ParseVirtioNetHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kVirtioNetHeaderSize) return std::nullopt;
  VirtioNetHeader header;
  header.flags = bytes[0];
  // Both known flags may be set together (3 passes); any other bit, such as 4, rejects the header.
  if ((header.flags & ~(kVirtioNeedsChecksum | kVirtioDataValid)) != 0) return std::nullopt;
  switch (static_cast<VirtioGso>(bytes[1])) {
    case VirtioGso::kNone:
    case VirtioGso::kTcpV4:
    case VirtioGso::kTcpV6:
    case VirtioGso::kUdpL4:
      header.gso_type = static_cast<VirtioGso>(bytes[1]);
      break;
    default:
      return std::nullopt;
  }
  // Lengths and offsets are returned as read, not checked against the packet.
  header.header_length = LoadLe16(bytes, 2);
  header.gso_size = LoadLe16(bytes, 4);
  header.checksum_start = LoadLe16(bytes, 6);
  header.checksum_offset = LoadLe16(bytes, 8);
  return header;
}

// Uses the parser's offsets, so a header with flags and type it accepts reads back equal.
void WriteVirtioNetHeader(const VirtioNetHeader& header, std::span<uint8_t> out) {
  out[0] = header.flags;
  out[1] = static_cast<uint8_t>(header.gso_type);
  StoreLe16(out, 2, header.header_length);
  StoreLe16(out, 4, header.gso_size);
  StoreLe16(out, 6, header.checksum_start);
  StoreLe16(out, 8, header.checksum_offset);
}

}  // namespace kivovpn::platform
