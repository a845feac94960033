/*
 * Keeps sent messages in reusable slots until they are acknowledged and decides when each is due.
 * Queue fills a slot, TakeDue hands out due messages and schedules their next send, and
 * Acknowledge frees the slot.
 */
#include "windows/runner/ovpn/reliable_sender.h"

#include <algorithm>
#include <limits>

namespace kivovpn::ovpn {

bool ReliableSender::CanQueue() const {
  if (ids_spent_ || outstanding_ >= kWindow) return false;
  uint32_t lowest = next_id_;
  for (const Entry& entry : entries_) {
    if (entry.active) lowest = std::min(lowest, entry.message.id);
  }
  // Also limits the spread of ids: one old unacknowledged message can close the window even when
  // other slots are free.
  return next_id_ - lowest < kWindow;
}

std::optional<uint32_t> ReliableSender::Queue(Opcode opcode, std::span<const uint8_t> payload) {
  if (!CanQueue()) return std::nullopt;
  Entry* slot = nullptr;
  for (Entry& entry : entries_) {
    if (!entry.active) {
      slot = &entry;
      break;
    }
  }
  if (slot == nullptr) return std::nullopt;
  slot->active = true;
  slot->message.opcode = opcode;
  slot->message.id = next_id_;
  slot->message.payload.assign(payload.begin(), payload.end());
  // Due at once, so the first send goes through TakeDue like a retransmission.
  slot->due_ms = clock_.NowMs();
  slot->timeout_ms = kInitialTimeoutMs;
  slot->later_acks = 0;
  ++outstanding_;
  // The last id is used once and then queueing ends, because wrapping to 0 would reuse ids.
  if (next_id_ == std::numeric_limits<uint32_t>::max()) {
    ids_spent_ = true;
  } else {
    ++next_id_;
  }
  return slot->message.id;
}

bool ReliableSender::Acknowledge(uint32_t id) {
  Entry* acked = nullptr;
  for (Entry& entry : entries_) {
    if (entry.active && entry.message.id == id) acked = &entry;
  }
  if (acked == nullptr) return false;
  acked->active = false;
  --outstanding_;
  const uint64_t now = clock_.NowMs();
  for (Entry& entry : entries_) {
    if (!entry.active || entry.message.id >= id) continue;
    // The peer got something sent after this one, so this one is probably lost.
    if (++entry.later_acks >= kFastRetransmitAcks) {
      entry.later_acks = 0;
      entry.due_ms = now;
    }
  }
  return true;
}

void ReliableSender::Burst() {
  const uint64_t now = clock_.NowMs();
  for (Entry& entry : entries_) {
    if (!entry.active) continue;
    entry.due_ms = now;
    entry.timeout_ms = kInitialTimeoutMs;
  }
}

void ReliableSender::TakeDue(std::vector<const ReliableMessage*>& out) {
  const uint64_t now = clock_.NowMs();
  const size_t first = out.size();
  for (Entry& entry : entries_) {
    if (!entry.active || entry.due_ms > now) continue;
    // Uses the current timeout before doubling it, so with prompt calls the waits are t, 2t, 4t.
    entry.due_ms = now + entry.timeout_ms;
    // Doubling has no cap of its own; the handshake deadline ends the attempt long before.
    entry.timeout_ms = std::min(entry.timeout_ms * 2, uint64_t{1} << 40);
    out.push_back(&entry.message);
  }
  // Slots are reused, so their order is not id order. Only the part appended here is sorted.
  std::sort(out.begin() + static_cast<ptrdiff_t>(first), out.end(),
            [](const ReliableMessage* a, const ReliableMessage* b) { return a->id < b->id; });
}

// The time may already have passed, which means a message is due now.
std::optional<uint64_t> ReliableSender::NextDeadlineMs() const {
  std::optional<uint64_t> next;
  for (const Entry& entry : entries_) {
    if (entry.active && (!next || entry.due_ms < *next)) next = entry.due_ms;
  }
  return next;
}

}  // namespace kivovpn::ovpn
