/*
 * Converts control packets between bytes and the header and body structs. The header functions
 * handle the opcode byte and the sender's session id, the body functions the ack block, message id
 * and payload. The parser and the writer of a body apply the same opcode rules, so what one writes
 * the other accepts.
 */
#include "windows/runner/ovpn/control_packet.h"

#include <algorithm>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/byte_writer.h"

namespace kivovpn::ovpn {

std::optional<ControlHeader> ParseControlHeader(std::span<const uint8_t> packet) {
  ByteReader reader(packet);
  uint8_t first = 0;
  if (!reader.ReadU8(first)) return std::nullopt;
  const std::optional<OpcodeByte> op = ParseOpcodeByte(first);
  if (!op || IsDataOpcode(op->opcode)) return std::nullopt;
  ControlHeader header{op->opcode, op->key_id, {}};
  std::span<const uint8_t> session;
  if (!reader.ReadBytes(kSessionIdSize, session)) return std::nullopt;
  std::copy(session.begin(), session.end(), header.session.bytes.begin());
  return header;
}

void AppendControlHeader(const ControlHeader& header, std::vector<uint8_t>& out) {
  AppendU8(out, MakeOpcodeByte(header.opcode, header.key_id));
  AppendBytes(out, header.session.bytes);
}

std::optional<ControlBody> ParseControlBody(Opcode opcode, std::span<const uint8_t> bytes) {
  if (IsDataOpcode(opcode)) return std::nullopt;
  ByteReader reader(bytes);
  ControlBody body;
  uint8_t count = 0;
  // The limit must hold before the loop, because ids is a fixed array of kMaxAcksPerPacket
  // entries.
  if (!reader.ReadU8(count) || count > kMaxAcksPerPacket) return std::nullopt;
  body.acks.count = count;
  for (size_t i = 0; i < count; ++i) {
    if (!reader.ReadU32(body.acks.ids[i])) return std::nullopt;
  }
  // The session id is on the wire only with acks: two acks take 1 + 2 * 4 + 8 = 17 bytes, none
  // take 1.
  if (count > 0) {
    std::span<const uint8_t> session;
    if (!reader.ReadBytes(kSessionIdSize, session)) return std::nullopt;
    std::copy(session.begin(), session.end(), body.acks.remote_session.bytes.begin());
  }
  if (!CarriesMessageId(opcode)) {
    // An ack packet exists only to acknowledge, and nothing may follow its acks.
    if (count == 0 || !reader.empty()) return std::nullopt;
    return body;
  }
  uint32_t message_id = 0;
  if (!reader.ReadU32(message_id)) return std::nullopt;
  body.message_id = message_id;
  // No copy is made, so the input bytes must outlive the body.
  body.payload = reader.Rest();
  return body;
}

bool AppendControlBody(Opcode opcode, const ControlBody& body, std::vector<uint8_t>& out) {
  // All refusals come before the first append, which keeps out unchanged on false.
  if (IsDataOpcode(opcode) || body.acks.count > kMaxAcksPerPacket) return false;
  const bool carries = CarriesMessageId(opcode);
  if (carries != body.message_id.has_value()) return false;
  if (!carries && (body.acks.count == 0 || !body.payload.empty())) return false;
  AppendU8(out, static_cast<uint8_t>(body.acks.count));
  for (uint32_t id : body.acks.Ids()) AppendU32(out, id);
  if (body.acks.count > 0) AppendBytes(out, body.acks.remote_session.bytes);
  if (carries) {
    AppendU32(out, *body.message_id);
    AppendBytes(out, body.payload);
  }
  return true;
}

}  // namespace kivovpn::ovpn
