/*
 * Copies the session's keys into a snapshot, tells whether that copy still matches, and passes it
 * between threads on a board. The epoch counts publications, so a reader compares it with its own
 * to learn whether to fetch.
 */
#include "windows/runner/ovpn/client/data_key_snapshot.h"

#include <utility>

namespace kivovpn::ovpn {

std::shared_ptr<const DataKeySnapshot> SnapshotDataKeys(const ControlSession& session,
                                                        uint32_t peer_id) {
  auto snapshot = std::make_shared<DataKeySnapshot>();
  snapshot->send_key_id = session.SendKeyId();
  snapshot->peer_id = peer_id;
  if (const DataChannelCipher* cipher = session.data_cipher()) {
    // Made anew from the name, so the snapshot keeps no pointer into the session.
    snapshot->cipher = DataChannelCipher::ByName(cipher->name());
  }
  for (const DataKeySlot* slot : {session.PrimaryDataKey(), session.LameDuckDataKey()}) {
    if (slot != nullptr) {
      snapshot->keys[slot->key_id & 7] = DataKeyEntry{slot->key_id, slot->ready_ms, slot->keys};
    }
  }
  return snapshot;
}

bool SnapshotIsCurrent(const DataKeySnapshot& snapshot, const ControlSession& session,
                       uint32_t peer_id) {
  if (snapshot.send_key_id != session.SendKeyId() || snapshot.peer_id != peer_id ||
      snapshot.cipher.has_value() != (session.data_cipher() != nullptr)) {
    return false;
  }
  size_t held = 0;
  for (const DataKeySlot* slot : {session.PrimaryDataKey(), session.LameDuckDataKey()}) {
    if (slot == nullptr) continue;
    const DataKeyEntry* entry = snapshot.Key(slot->key_id);
    if (entry == nullptr || entry->ready_ms != slot->ready_ms) return false;
    ++held;
  }
  // The loop above cannot notice a key the session has let go: with two entries here and one slot
  // left there, 1 against 2 makes the snapshot stale.
  size_t snapshot_held = 0;
  for (const std::optional<DataKeyEntry>& entry : snapshot.keys) snapshot_held += entry ? 1 : 0;
  return held == snapshot_held;
}

void DataKeyBoard::Publish(std::shared_ptr<const DataKeySnapshot> snapshot) {
  std::lock_guard lock(mutex_);
  current_ = std::move(snapshot);
  // Raised under the lock, so Refresh never pairs a new epoch with an old snapshot.
  epoch_.fetch_add(1, std::memory_order_release);
}

bool DataKeyBoard::Refresh(uint64_t& epoch,
                           std::shared_ptr<const DataKeySnapshot>& snapshot) const {
  if (epoch_.load(std::memory_order_acquire) == epoch) return false;
  std::lock_guard lock(mutex_);
  snapshot = current_;
  // Read again under the lock: after two publications a reader at 1 goes straight to 3.
  epoch = epoch_.load(std::memory_order_relaxed);
  return true;
}

}  // namespace kivovpn::ovpn
