// The session's data path over a snapshot of the control session's keys: seals outgoing packets
// with the key it says to send on, opens incoming ones by their key id (each key state with its
// own packet counter and replay window), and tells pings and exit notices apart from IP packets.
// Sealing and opening are separate halves, one for each data thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/ovpn/client/data_key_snapshot.h"
#include "windows/runner/ovpn/data_direction_context.h"
#include "windows/runner/ovpn/replay_window.h"
#include "windows/runner/platform/core/clock.h"

namespace kivovpn::ovpn {

// The keepalive ping's plaintext.
inline constexpr std::array<uint8_t, 16> kPingPayload = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e,
                                                         0xb4, 0xcb, 0x07, 0xed, 0x2d, 0x0a,
                                                         0x98, 0x1f, 0xc7, 0x48};
// An OCC message's plaintext starts with this; the exit notice adds the opcode 6.
inline constexpr std::array<uint8_t, 16> kOccMagic = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef,
                                                      0x7a, 0x81, 0x2d, 0x56, 0xb8, 0xd3,
                                                      0xaf, 0xc5, 0x45, 0x9c};
inline constexpr uint8_t kOccExit = 6;

enum class OpenedKind : uint8_t {
  kIpPacket,  // plaintext holds an IP packet for the tunnel device
  kPing,      // a keepalive; nothing to deliver
  kExit,      // the server is leaving
  kOther,     // another OCC message; nothing to deliver
  kDropped,   // unknown key, replayed, forged or malformed
};

// The key states one data thread keeps for itself: each with the cipher context of its
// direction, made on first use, and the counters of that direction.
template <typename Counters>
class DataKeyStates {
 public:
  struct State {
    std::optional<uint64_t> ready_ms;  // which key state the counters belong to
    Counters counters;
    std::unique_ptr<DataDirectionContext> context;  // null when the key does not fit
  };

  // Takes up a newer snapshot. A key it no longer holds loses its context at once, so that the
  // expanded key is cleared; the counters stay: should that key state come back, its packet
  // ids must not start again.
  void Use(std::shared_ptr<const DataKeySnapshot> keys) {
    keys_ = std::move(keys);
    for (size_t i = 0; i < states_.size(); ++i) {
      if (!keys_ || !keys_->keys[i]) states_[i].context.reset();
    }
  }
  const DataKeySnapshot* keys() const { return keys_.get(); }

  // The state of `entry`'s key state, fresh when the slot held another one.
  State& For(const DataKeyEntry& entry, DataDirection direction) {
    State& state = states_[entry.key_id & 7];
    if (state.ready_ms != entry.ready_ms) {
      state.ready_ms = entry.ready_ms;
      state.counters.Reset();
      state.context.reset();
    }
    if (!state.context) {
      state.context = DataDirectionContext::Create(
          *keys_->cipher, direction == DataDirection::kSeal ? entry.keys.send : entry.keys.receive,
          direction);
    }
    return state;
  }
  const State& At(uint8_t key_id) const { return states_[key_id & 7]; }

 private:
  std::shared_ptr<const DataKeySnapshot> keys_;
  std::array<State, 8> states_;
};

// The sending half, for the one thread that seals: the packet counters are its own.
class DataSealer {
 public:
  void Use(std::shared_ptr<const DataKeySnapshot> keys) { states_.Use(std::move(keys)); }

  // Seals in place the `plaintext_size` bytes at kDataV2PlaintextOffset of `buffer` with the key
  // the session sends on; `sealed` views the packet in `buffer`. False when no key is ready,
  // the send key's packet ids are spent or the buffer has no room.
  bool Seal(std::span<uint8_t> buffer, size_t plaintext_size, std::span<const uint8_t>& sealed);

  // True when the key the session sends on has used its last packet id: nothing can be sealed
  // with it any more.
  bool SendIdsSpent() const;

 private:
  struct Counters {
    uint32_t next_packet_id = 1;
    void Reset() { next_packet_id = 1; }
  };
  DataKeyStates<Counters> states_;
};

// The receiving half, for the one thread that opens: the replay windows are its own.
class DataOpener {
 public:
  explicit DataOpener(const platform::Clock& clock) : clock_(clock) {}
  void Use(std::shared_ptr<const DataKeySnapshot> keys) { states_.Use(std::move(keys)); }

  // Opens a P_DATA_V1/V2 datagram in place; `plaintext` views what it carried. `key_id` gets
  // the packet's key id when it authenticated. A dropped datagram's bytes are not to be used.
  OpenedKind Open(std::span<uint8_t> packet, std::span<const uint8_t>& plaintext,
                  uint8_t& key_id);

 private:
  struct Counters {
    std::optional<ReplayWindow> replay;  // made on first use, with the opener's clock
    void Reset() { replay.reset(); }
  };
  const platform::Clock& clock_;
  DataKeyStates<Counters> states_;
};

}  // namespace kivovpn::ovpn
