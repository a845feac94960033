// The session's data path over the control session's keys: seals outgoing packets with the key
// it says to send on, opens incoming ones by their key id (each key state with its own packet
// counter and replay window), and tells pings and exit notices apart from IP packets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/ovpn/control_session.h"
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

class DataChannel {
 public:
  explicit DataChannel(const platform::Clock& clock) : clock_(clock) {}

  // The pushed peer id; without one the packets carry the "no peer id" value.
  void SetPeerId(std::optional<uint32_t> peer_id);

  // Seals in place the `plaintext_size` bytes at kDataV2PlaintextOffset of `buffer` with the key
  // the session sends on; `sealed` views the packet in `buffer`. False when no key is ready,
  // the send key's packet ids are spent or the buffer has no room.
  bool Seal(const ControlSession& session, std::span<uint8_t> buffer, size_t plaintext_size,
            std::span<const uint8_t>& sealed);

  // Opens a P_DATA_V1/V2 datagram in place; `plaintext` views what it carried. `key_id` gets
  // the packet's key id when it authenticated. A dropped datagram's bytes are not to be used.
  OpenedKind Open(const ControlSession& session, std::span<uint8_t> packet,
                  std::span<const uint8_t>& plaintext, uint8_t& key_id);

  // True when the key the session sends on has used its last packet id: nothing can be sealed
  // with it any more.
  bool SendIdsSpent(const ControlSession& session) const;

  // Lets go of a retired key state's cipher contexts, so its expanded keys are cleared now.
  void Forget(uint8_t key_id);
  // Lets go of every key state, contexts and counters, when the session ends.
  void ForgetAll();

 private:
  struct KeyState {
    std::optional<uint64_t> ready_ms;  // which key state the counters belong to
    uint32_t next_packet_id = 1;
    std::optional<ReplayWindow> replay;
    std::unique_ptr<DataDirectionContext> seal;  // null when the key does not fit
    std::unique_ptr<DataDirectionContext> open;
  };
  // The counters of the slot's key state, fresh when the slot holds a new one.
  KeyState& StateFor(const DataChannelCipher& cipher, const DataKeySlot& slot);

  const platform::Clock& clock_;
  uint32_t peer_id_ = 0xFFFFFF;
  std::array<KeyState, 8> keys_;
};

}  // namespace kivovpn::ovpn
