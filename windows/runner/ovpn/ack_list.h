// Message ids this side owes the peer an acknowledgement for, and the ones acknowledged lately,
// so every outgoing ack block is filled up (re-acking protects against lost acks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "windows/runner/ovpn/control_packet.h"

namespace kivovpn::ovpn {

class AckList {
 public:
  static constexpr size_t kMaxPending = 8;
  static constexpr size_t kMaxRecent = 8;

  // Records an id to acknowledge; ignored when already pending or when the list is full.
  void Add(uint32_t id);
  bool HasPending() const { return pending_count_ > 0; }
  size_t pending() const { return pending_count_; }

  // Fills `block` with up to `max` ids: pending ones first (oldest first, then no longer
  // pending), then recently acknowledged ones, newest first, without repeats.
  void Fill(AckBlock& block, size_t max);

 private:
  void RememberRecent(uint32_t id);

  std::array<uint32_t, kMaxPending> pending_{};
  size_t pending_count_ = 0;
  std::array<uint32_t, kMaxRecent> recent_{};  // newest first
  size_t recent_count_ = 0;
};

}  // namespace kivovpn::ovpn
