// The sending half of the reliability layer: outgoing control messages numbered from 0, kept
// until acknowledged, and sent again on an exponential back-off or after three later acks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/ovpn/opcode.h"
#include "windows/runner/platform/core/clock.h"

namespace kivovpn::ovpn {

struct ReliableMessage {
  Opcode opcode = Opcode::kControlV1;
  uint32_t id = 0;
  std::vector<uint8_t> payload;  // kept in plain form: every send is wrapped afresh
};

class ReliableSender {
 public:
  static constexpr size_t kWindow = 6;
  static constexpr uint64_t kInitialTimeoutMs = 2'000;
  static constexpr uint32_t kFastRetransmitAcks = 3;

  explicit ReliableSender(const platform::Clock& clock) : clock_(clock) {}

  // Room for another message: fewer than 6 unacknowledged and the new id within 6 of the
  // oldest unacknowledged one.
  bool CanQueue() const;
  // Numbers the message and makes it due now; nullopt when there is no room.
  std::optional<uint32_t> Queue(Opcode opcode, std::span<const uint8_t> payload);

  // Drops an acknowledged message; messages older than it count one later ack each.
  // False for an id not outstanding (a repeat or a stranger).
  bool Acknowledge(uint32_t id);
  // The peer's reset arrived: everything outstanding goes again now, back-off restarted.
  void Burst();

  // The messages due now, oldest first, each rescheduled as sent now. Pointers stay valid
  // until the message is acknowledged.
  void TakeDue(std::vector<const ReliableMessage*>& out);
  std::optional<uint64_t> NextDeadlineMs() const;

  size_t outstanding() const { return outstanding_; }
  uint32_t next_id() const { return next_id_; }

 private:
  struct Entry {
    bool active = false;
    ReliableMessage message;
    uint64_t due_ms = 0;
    uint64_t timeout_ms = kInitialTimeoutMs;
    uint32_t later_acks = 0;
  };

  const platform::Clock& clock_;
  std::array<Entry, kWindow> entries_{};
  size_t outstanding_ = 0;
  uint32_t next_id_ = 0;
  bool ids_spent_ = false;
};

}  // namespace kivovpn::ovpn
