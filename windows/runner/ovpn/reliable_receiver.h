// The receiving half of the reliability layer: control messages taken in any order within a
// window of 12 ids, repeats recognised, and handed on strictly in id order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "windows/runner/ovpn/opcode.h"
#include "windows/runner/ovpn/reliable_sender.h"

namespace kivovpn::ovpn {

enum class ReceiveVerdict {
  kAccepted,     // new, stored for in-order delivery; to be acknowledged
  kDuplicate,    // seen before; to be acknowledged again, not delivered again
  kOutOfWindow,  // too far ahead; neither stored nor acknowledged
};

class ReliableReceiver {
 public:
  static constexpr uint32_t kWindow = 12;

  ReceiveVerdict Receive(Opcode opcode, uint32_t id, std::span<const uint8_t> payload);
  // The next message in id order, if it has arrived (copied into `out`, reusing its buffer).
  bool PopNext(ReliableMessage& out);
  // Whether the next message in order has arrived, and its opcode.
  const ReliableMessage* PeekNext() const;

  uint32_t expected() const { return expected_; }

 private:
  struct Slot {
    bool filled = false;
    ReliableMessage message;
  };
  std::array<Slot, kWindow> slots_{};
  uint32_t expected_ = 0;
};

}  // namespace kivovpn::ovpn
