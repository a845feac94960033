/*
 * Joins one sender, one receiver and one list of owed acks into a two-way channel. Outgoing bytes
 * wait in a buffer until PumpStream can cut them into sender messages; OnPacket uses incoming acks
 * to free room there and passes messages to the receiver. CollectOutgoing attaches owed acks to
 * whatever is due. PopControlMessage and ReadStream draw from the same ordered queue, so the
 * caller needs both: a message of one kind at the front holds back the other.
 */
#include "windows/runner/ovpn/reliable_channel.h"

#include <algorithm>

namespace kivovpn::ovpn {
namespace {

bool IsStreamMessage(Opcode opcode) {
  return opcode == Opcode::kControlV1 || opcode == Opcode::kControlWkcV1;
}

}  // namespace

ReliableChannel::ReliableChannel(const platform::Clock& clock, SessionId own_session,
                                 size_t max_payload)
    : own_session_(own_session), max_payload_(std::max<size_t>(max_payload, 1)), sender_(clock) {}

bool ReliableChannel::QueueMessage(Opcode opcode, std::span<const uint8_t> payload) {
  if (!CarriesMessageId(opcode) || payload.size() > max_payload_) return false;
  // Stream bytes already waiting keep their place ahead of a later message.
  if (unsent_stream_bytes() > 0) return false;
  return sender_.Queue(opcode, payload).has_value();
}

void ReliableChannel::WriteStream(std::span<const uint8_t> bytes) {
  if (stream_offset_ == stream_out_.size()) {
    stream_out_.clear();
    stream_offset_ = 0;
  }
  stream_out_.insert(stream_out_.end(), bytes.begin(), bytes.end());
  PumpStream();
}

// With a limit of 1000, 2500 waiting bytes become messages of 1000, 1000 and 500 if the window has
// room; otherwise the rest waits for a later call.
void ReliableChannel::PumpStream() {
  while (stream_offset_ < stream_out_.size() && sender_.CanQueue()) {
    const size_t size = std::min(max_payload_, stream_out_.size() - stream_offset_);
    sender_.Queue(Opcode::kControlV1, std::span(stream_out_).subspan(stream_offset_, size));
    stream_offset_ += size;
  }
  if (stream_offset_ == stream_out_.size()) {
    stream_out_.clear();
    stream_offset_ = 0;
  }
}

ControlVerdict ReliableChannel::OnPacket(const ControlHeader& header, const ControlBody& body) {
  // Both session checks come before any state changes, so a refused packet neither acknowledges
  // anything nor sets the remote session.
  if (remote_session_ && header.session != *remote_session_) return ControlVerdict::kWrongSession;
  if (body.acks.count > 0 && body.acks.remote_session != own_session_) {
    return ControlVerdict::kWrongSession;
  }
  if (!remote_session_) remote_session_ = header.session;
  for (uint32_t id : body.acks.Ids()) sender_.Acknowledge(id);
  ControlVerdict verdict = ControlVerdict::kAccepted;
  if (body.message_id) {
    if (IsReset(header.opcode) && !peer_reset_seen_) {
      // The peer has just come up: what we sent before may never have reached it.
      peer_reset_seen_ = true;
      sender_.Burst();
    }
    const ReceiveVerdict received = receiver_.Receive(header.opcode, *body.message_id, body.payload);
    if (received == ReceiveVerdict::kOutOfWindow) {
      verdict = ControlVerdict::kOutOfWindow;
    } else {
      // Duplicates are acknowledged again, since the earlier ack may have been lost. Out-of-window
      // messages are not, so the peer still has to resend them.
      acks_.Add(*body.message_id);
    }
  }
  // The acks just applied may have opened the send window for waiting stream bytes.
  PumpStream();
  return verdict;
}

bool ReliableChannel::PopControlMessage(ReliableMessage& out) {
  const ReliableMessage* next = receiver_.PeekNext();
  if (next == nullptr || IsStreamMessage(next->opcode)) return false;
  return receiver_.PopNext(out);
}

void ReliableChannel::ReadStream(std::vector<uint8_t>& out) {
  for (const ReliableMessage* next = receiver_.PeekNext();
       next != nullptr && IsStreamMessage(next->opcode); next = receiver_.PeekNext()) {
    out.insert(out.end(), next->payload.begin(), next->payload.end());
    receiver_.PopNext(popped_);
  }
}

void ReliableChannel::AppendBody(Opcode opcode, std::optional<uint32_t> message_id,
                                 std::span<const uint8_t> payload, size_t max_acks,
                                 std::vector<OutgoingControl>& out) {
  ControlBody body;
  // Acks name the peer's session, so there are none to give before it is known.
  if (remote_session_) {
    acks_.Fill(body.acks, max_acks);
    body.acks.remote_session = *remote_session_;
  }
  body.message_id = message_id;
  body.payload = payload;
  OutgoingControl packet;
  packet.opcode = opcode;
  if (AppendControlBody(opcode, body, packet.body)) out.push_back(std::move(packet));
}

void ReliableChannel::CollectOutgoing(std::vector<OutgoingControl>& out) {
  PumpStream();
  due_.clear();
  sender_.TakeDue(due_);
  // These pointers refer to the sender's own entries, so they are used up before anything else is
  // queued or acknowledged.
  for (const ReliableMessage* message : due_) {
    AppendBody(message->opcode, message->id, message->payload, kMaxPiggybackAcks, out);
  }
  // Runs after the messages, so it carries only acks that did not fit on them.
  if (acks_.HasPending() && remote_session_) {
    AppendBody(Opcode::kAckV1, std::nullopt, {}, kMaxAcksPerPacket, out);
  }
}

}  // namespace kivovpn::ovpn
