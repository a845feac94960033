/*
 * Keeps message ids in two small fixed arrays. Fill moves ids from the pending one into a block
 * and into the recent one, then uses recent ids for the room left.
 */
#include "windows/runner/ovpn/ack_list.h"

#include <algorithm>

namespace kivovpn::ovpn {

void AckList::Add(uint32_t id) {
  const auto pending = std::span(pending_).first(pending_count_);
  if (std::find(pending.begin(), pending.end(), id) != pending.end()) return;
  if (pending_count_ == kMaxPending) return;
  pending_[pending_count_++] = id;
}

// With 5, 4, 3 stored, remembering 4 gives 4, 5, 3 and remembering 9 gives 9, 5, 4, 3. A full list
// drops its oldest id.
void AckList::RememberRecent(uint32_t id) {
  auto found = std::find(recent_.begin(), recent_.begin() + recent_count_, id);
  if (found == recent_.begin() + recent_count_) {
    if (recent_count_ < kMaxRecent) ++recent_count_;
    found = recent_.begin() + (recent_count_ - 1);
  }
  // Move everything before the slot one step back and put the id in front.
  std::move_backward(recent_.begin(), found, found + 1);
  recent_[0] = id;
}

void AckList::Fill(AckBlock& block, size_t max) {
  max = std::min(max, kMaxAcksPerPacket);
  block.count = 0;
  const size_t taken = std::min(max, pending_count_);
  for (size_t i = 0; i < taken; ++i) {
    block.ids[block.count++] = pending_[i];
    RememberRecent(pending_[i]);
  }
  std::move(pending_.begin() + taken, pending_.begin() + pending_count_, pending_.begin());
  pending_count_ -= taken;
  for (size_t i = 0; i < recent_count_ && block.count < max; ++i) {
    const auto filled = block.Ids();
    // Ids just taken from pending are already in the recent list, so they must be skipped here.
    if (std::find(filled.begin(), filled.end(), recent_[i]) == filled.end()) {
      block.ids[block.count++] = recent_[i];
    }
  }
}

}  // namespace kivovpn::ovpn
