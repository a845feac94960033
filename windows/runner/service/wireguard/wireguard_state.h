// What the WireGuard operations share for the life of the process: the request to reconnect with,
// the connected peer and its handshake tracking, the network state the tunnel should show, and who
// changed it last and how it went. One per process, guarded by the operations' mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "windows/runner/service/network/tunnel_network_expectation.h"
#include "windows/runner/service/wireguard/wireguard_connect_request.h"

namespace kivovpn::wireguard {

// What the connected test saw of the peer last, to tell a tunnel that only sends.
struct HandshakeStallTracker {
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint64_t last_handshake = 0;
  uint64_t stall_since = 0;  // tick count
  bool valid = false;
  bool stalled = false;
};

// The last successfully connected request as received (its endpoint unresolved) and whose it was.
struct ReconnectRecord {
  WireGuardConnectRequest request;
  std::string owner_sid;
  std::string account_id;
  std::string public_key;
};

struct WireGuardState {
  std::optional<ReconnectRecord> reconnect;
  std::string active_peer_key;  // empty: no tunnel whose handshake completed
  HandshakeStallTracker stall;
  std::optional<network::TunnelNetworkExpectation> expectation;
  std::string owner_sid;
  uint64_t connected_at = 0;  // tick counts, 0 when not set
  uint64_t last_change = 0;
  bool cleanup_failed = false;
  bool last_failed = false;
  // Advanced by every request that may change the state; the diagnostics compare it.
  uint64_t request_generation = 0;

  void ClearPeer() {
    active_peer_key.clear();
    stall = {};
  }
};

}  // namespace kivovpn::wireguard
