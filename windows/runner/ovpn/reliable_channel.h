// One key state's control channel: the TLS byte stream cut into numbered messages of at most
// the packet payload size, acks owed and re-sent, and incoming messages put back in order.
// It produces plain bodies; wrapping them is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/ovpn/ack_list.h"
#include "windows/runner/ovpn/control_packet.h"
#include "windows/runner/ovpn/reliable_receiver.h"
#include "windows/runner/ovpn/reliable_sender.h"
#include "windows/runner/ovpn/session_id.h"
#include "windows/runner/platform/core/clock.h"

namespace kivovpn::ovpn {

struct OutgoingControl {
  Opcode opcode = Opcode::kControlV1;
  std::vector<uint8_t> body;  // ack block, message id and payload, ready to wrap
};

enum class ControlVerdict {
  kAccepted,       // acks applied, message (if any) stored or re-acknowledged
  kWrongSession,   // the sender or the ack block names another session: whole packet ignored
  kOutOfWindow,    // acks applied, message too far ahead and dropped
};

class ReliableChannel {
 public:
  ReliableChannel(const platform::Clock& clock, SessionId own_session, size_t max_payload);

  // The peer's id, once its first packet has been authenticated; learnt from that packet
  // when not set.
  void SetRemoteSession(SessionId remote) { remote_session_ = remote; }
  const std::optional<SessionId>& remote_session() const { return remote_session_; }

  // A message of its own (a reset, or an empty WKC_V1 carrier); false when the window is full
  // or the payload is larger than a packet holds.
  bool QueueMessage(Opcode opcode, std::span<const uint8_t> payload);
  // TLS bytes for the peer; they become P_CONTROL_V1 messages as the send window opens.
  void WriteStream(std::span<const uint8_t> bytes);

  // Takes in an authenticated packet of this key state.
  ControlVerdict OnPacket(const ControlHeader& header, const ControlBody& body);
  // The next in-order message that is not part of the TLS stream (a reset); false otherwise.
  bool PopControlMessage(ReliableMessage& out);
  // Appends the TLS bytes that have arrived in order, up to the next non-stream message.
  void ReadStream(std::vector<uint8_t>& out);

  // What is to go out now: messages due (first sends and retransmissions, each with up to 4
  // acks), then one ack-only packet with up to 8 acks if acks are still owed.
  void CollectOutgoing(std::vector<OutgoingControl>& out);
  // When CollectOutgoing will next have a retransmission; nullopt when nothing is outstanding.
  std::optional<uint64_t> NextDeadlineMs() const { return sender_.NextDeadlineMs(); }

  size_t outstanding() const { return sender_.outstanding(); }
  size_t unsent_stream_bytes() const { return stream_out_.size() - stream_offset_; }

 private:
  void PumpStream();
  void AppendBody(Opcode opcode, std::optional<uint32_t> message_id,
                  std::span<const uint8_t> payload, size_t max_acks,
                  std::vector<OutgoingControl>& out);

  SessionId own_session_;
  std::optional<SessionId> remote_session_;
  size_t max_payload_;
  ReliableSender sender_;
  ReliableReceiver receiver_;
  AckList acks_;
  bool peer_reset_seen_ = false;
  std::vector<uint8_t> stream_out_;
  size_t stream_offset_ = 0;
  std::vector<const ReliableMessage*> due_;
  ReliableMessage popped_;
};

}  // namespace kivovpn::ovpn
