/*
 * Stores messages in a ring of slots and releases them one by one as the expected id moves
 * forward. Receive fills slots, while PeekNext and PopNext look only at the slot of the expected
 * id.
 */
#include "windows/runner/ovpn/reliable_receiver.h"

namespace kivovpn::ovpn {

ReceiveVerdict ReliableReceiver::Receive(Opcode opcode, uint32_t id,
                                         std::span<const uint8_t> payload) {
  if (id < expected_) return ReceiveVerdict::kDuplicate;
  // 64-bit so that the window's end cannot wrap around.
  if (uint64_t{id} >= uint64_t{expected_} + kWindow) return ReceiveVerdict::kOutOfWindow;
  // Any 12 consecutive ids have different remainders, so ids in the window never share a slot.
  // With 5 expected, ids 5 to 16 fit; 17 would land on slot 5 and is refused above.
  Slot& slot = slots_[id % kWindow];
  if (slot.filled) return ReceiveVerdict::kDuplicate;
  slot.filled = true;
  slot.message.opcode = opcode;
  slot.message.id = id;
  slot.message.payload.assign(payload.begin(), payload.end());
  return ReceiveVerdict::kAccepted;
}

const ReliableMessage* ReliableReceiver::PeekNext() const {
  const Slot& slot = slots_[expected_ % kWindow];
  return slot.filled ? &slot.message : nullptr;
}

bool ReliableReceiver::PopNext(ReliableMessage& out) {
  Slot& slot = slots_[expected_ % kWindow];
  if (!slot.filled) return false;
  out.opcode = slot.message.opcode;
  out.id = slot.message.id;
  out.payload.assign(slot.message.payload.begin(), slot.message.payload.end());
  slot.filled = false;
  ++expected_;
  return true;
}

}  // namespace kivovpn::ovpn
