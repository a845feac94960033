// The rule that tells a tunnel which only sends from one that works: outgoing bytes that grow
// while neither a received byte nor a new handshake comes for four minutes mean the peer is gone.
#pragma once

#include <cstdint>

#include "windows/runner/service/wireguard/tunnel_adapter_reads.h"
#include "windows/runner/service/wireguard/wireguard_state.h"

namespace kivovpn::wireguard {

inline constexpr uint64_t kHandshakeStallLimitMs = 240000;

// Takes the statistics just read at tick `now`: with the same handshake and received bytes and no
// fewer sent bytes, growth marks the stall's start (once); anything else clears it. The tracker
// then holds these statistics.
void TrackHandshakeStall(HandshakeStallTracker& tracker, const PeerStatistics& statistics,
                         uint64_t now);

// Stalled for the whole limit at tick `now`.
bool IsStalledOut(const HandshakeStallTracker& tracker, uint64_t now);

}  // namespace kivovpn::wireguard
