// The text protocol of a user-space WireGuard device's control socket: the `set=1` request that
// configures the device and its one peer, and the reading of a `get=1` reply (outside text).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::platform {

using WireGuardKey = std::array<uint8_t, 32>;

// An allowed-IP entry or an endpoint, as text the device parses itself ("10.0.0.0/8",
// "198.18.2.2:51820", "[2001:db8::1]:51820"); the caller has checked them.
struct WireGuardPeerSettings {
  WireGuardKey public_key{};
  std::optional<SecretBytes> preshared_key;  // 32 bytes
  std::string endpoint;
  std::vector<std::string> allowed_ips;
  uint16_t persistent_keepalive_s = 0;
};

struct WireGuardDeviceSettings {
  SecretBytes private_key;  // 32 bytes
  uint16_t listen_port = 0;  // 0: any
  uint32_t fwmark = 0;
  WireGuardPeerSettings peer;  // replaces every peer the device had
};

// The whole `set=1` request, keys in lowercase hex, ending with the empty line. Empty when a key
// has the wrong size or a text holds a line break.
std::optional<SecretBytes> BuildWireGuardSetRequest(const WireGuardDeviceSettings& settings);

// What a `get=1` reply tells of one peer.
struct WireGuardPeerState {
  WireGuardKey public_key{};
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint64_t last_handshake_sec = 0;
  uint64_t last_handshake_nsec = 0;
};

struct WireGuardDeviceState {
  uint32_t fwmark = 0;
  uint16_t listen_port = 0;
  std::vector<WireGuardPeerState> peers;
};

// Reads a whole `get=1` reply: key=value lines, the last `errno=0`, then the empty line. Empty for
// anything else (a non-zero errno, an unknown line form, a bad number or key, a truncated reply).
// The device's private key in it is skipped, not copied.
std::optional<WireGuardDeviceState> ReadWireGuardGetReply(std::span<const uint8_t> reply);

// The errno of a `set=1` reply ("errno=N\n\n"); empty when the reply has another form.
std::optional<int64_t> ReadWireGuardSetReply(std::span<const uint8_t> reply);

}  // namespace kivovpn::platform
