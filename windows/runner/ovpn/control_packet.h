// The control packet: the clear header (opcode byte, sender's session id) and the body that
// follows it (ack block, message id, payload), encoded and decoded with every length checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/ovpn/opcode.h"
#include "windows/runner/ovpn/session_id.h"

namespace kivovpn::ovpn {

inline constexpr size_t kControlHeaderSize = 1 + kSessionIdSize;
// The peer refuses more; it is also the most an ack-only packet carries.
inline constexpr size_t kMaxAcksPerPacket = 8;
// Acks that ride on a packet that also carries a message.
inline constexpr size_t kMaxPiggybackAcks = 4;

struct ControlHeader {
  Opcode opcode = Opcode::kControlV1;
  uint8_t key_id = 0;
  SessionId session;  // always the sender's own id
};

struct AckBlock {
  std::array<uint32_t, kMaxAcksPerPacket> ids{};
  size_t count = 0;
  SessionId remote_session;  // only on the wire when count > 0: the receiver's own id
  std::span<const uint32_t> Ids() const { return std::span(ids).first(count); }
};

struct ControlBody {
  AckBlock acks;
  std::optional<uint32_t> message_id;  // absent exactly in ack packets
  std::span<const uint8_t> payload;    // a view into the parsed bytes
};

// Reads the 9-byte clear header; nullopt for a data or unknown opcode or short input.
std::optional<ControlHeader> ParseControlHeader(std::span<const uint8_t> packet);
void AppendControlHeader(const ControlHeader& header, std::vector<uint8_t>& out);

// Reads a body of the given opcode. Refused: more than 8 acks, an ack packet without acks or
// with anything after its acks, a message-carrying packet without a message id.
std::optional<ControlBody> ParseControlBody(Opcode opcode, std::span<const uint8_t> body);
// Writes a body; false (nothing written) when the fields do not fit the opcode.
bool AppendControlBody(Opcode opcode, const ControlBody& body, std::vector<uint8_t>& out);

}  // namespace kivovpn::ovpn
