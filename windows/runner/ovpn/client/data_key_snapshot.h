// The session's data keys as the data threads see them: the control thread publishes a new,
// never-changed snapshot whenever the keys change, and each data thread picks it up between two
// batches without a lock. A snapshot's keys are wiped when the last thread lets go of it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "windows/runner/ovpn/control_session.h"
#include "windows/runner/ovpn/data_channel_cipher.h"
#include "windows/runner/ovpn/data_channel_keys.h"

namespace kivovpn::ovpn {

struct DataKeyEntry {
  uint8_t key_id = 0;
  uint64_t ready_ms = 0;  // tells a key state from an earlier one with the same id
  DataChannelKeys keys;
};

struct DataKeySnapshot {
  std::optional<DataChannelCipher> cipher;  // none before the push reply
  std::array<std::optional<DataKeyEntry>, 8> keys;  // the primary and the lame duck, by key id
  uint8_t send_key_id = 0;
  uint32_t peer_id = 0;

  const DataKeyEntry* Key(uint8_t key_id) const {
    const std::optional<DataKeyEntry>& entry = keys[key_id & 7];
    return entry && entry->key_id == key_id ? &*entry : nullptr;
  }
};

// What the session holds now, with the peer id packets carry.
std::shared_ptr<const DataKeySnapshot> SnapshotDataKeys(const ControlSession& session,
                                                        uint32_t peer_id);
// False once the session's keys, cipher or send key differ from the snapshot's.
bool SnapshotIsCurrent(const DataKeySnapshot& snapshot, const ControlSession& session,
                       uint32_t peer_id);

class DataKeyBoard {
 public:
  // From the control thread.
  void Publish(std::shared_ptr<const DataKeySnapshot> snapshot);
  // From a data thread: the snapshot when one newer than `epoch` was published (and `epoch`
  // then follows); false, without taking the lock, when nothing changed.
  bool Refresh(uint64_t& epoch, std::shared_ptr<const DataKeySnapshot>& snapshot) const;
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> epoch_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<const DataKeySnapshot> current_;
};

}  // namespace kivovpn::ovpn
