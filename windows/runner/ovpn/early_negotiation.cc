/*
 * Reads and writes early-negotiation data as a run of records, each a 16-bit type, a 16-bit length
 * and a value. One cut-short record rejects the whole payload, while an empty payload is accepted.
 */
#include "windows/runner/ovpn/early_negotiation.h"

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/byte_writer.h"

namespace kivovpn::ovpn {

std::optional<EarlyNegotiation> ParseEarlyNegotiation(std::span<const uint8_t> payload) {
  ByteReader reader(payload);
  EarlyNegotiation result;
  while (!reader.empty()) {
    uint16_t type = 0;
    uint16_t length = 0;
    std::span<const uint8_t> value;
    if (!reader.ReadU16(type) || !reader.ReadU16(length) || !reader.ReadBytes(length, value)) {
      return std::nullopt;
    }
    // Other types are skipped; ReadBytes has already moved past their value.
    if (type != kEarlyNegotiationFlagsType) continue;
    if (value.size() != 2) return std::nullopt;
    result.flags_present = true;
    // The first byte is the high one: 01 02 gives 0x0102. A repeated flags record replaces the
    // earlier value.
    result.flags = static_cast<uint16_t>(value[0] << 8 | value[1]);
  }
  return result;
}

void AppendEarlyNegotiationFlags(uint16_t flags, std::vector<uint8_t>& out) {
  AppendU16(out, kEarlyNegotiationFlagsType);
  AppendU16(out, 2);
  AppendU16(out, flags);
}

}  // namespace kivovpn::ovpn
