// The payload of the server's hard reset: a list of type-length-value records, of which the
// early-negotiation flags tell the client to send its wrapped key again with its next message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivovpn::ovpn {

inline constexpr uint16_t kEarlyNegotiationFlagsType = 0x0001;
inline constexpr uint16_t kEarlyNegotiationResendWrappedKey = 0x0001;

struct EarlyNegotiation {
  bool flags_present = false;  // absent: the server keeps state already, no cookie exchange
  uint16_t flags = 0;
  bool resend_wrapped_key() const { return (flags & kEarlyNegotiationResendWrappedKey) != 0; }
};

// Reads the records, skipping unknown types. nullopt for a truncated record or a flags record
// that is not exactly two bytes. An empty payload is an empty list.
std::optional<EarlyNegotiation> ParseEarlyNegotiation(std::span<const uint8_t> payload);
void AppendEarlyNegotiationFlags(uint16_t flags, std::vector<uint8_t>& out);

}  // namespace kivovpn::ovpn
