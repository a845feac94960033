/*
 * Times how long a tunnel has sent without hearing back, by comparing each reading with the
 * previous one kept in the tracker.
 */
#include "windows/runner/service/wireguard/handshake_stall.h"

namespace kivovpn::wireguard {

void TrackHandshakeStall(HandshakeStallTracker& tracker, const PeerStatistics& statistics,
                         uint64_t now) {
  const bool nothing_came = tracker.valid && statistics.last_handshake == tracker.last_handshake &&
                            statistics.rx_bytes == tracker.rx_bytes &&
                            statistics.tx_bytes >= tracker.tx_bytes;
  if (nothing_came) {
    // If sent bytes go from 500 to 700, the stall starts now; later readings, grown or equal, keep
    // that start.
    if (statistics.tx_bytes > tracker.tx_bytes && !tracker.stalled) {
      tracker.stalled = true;
      tracker.stall_since = now;
    }
  } else {
    tracker.stalled = false;
    tracker.stall_since = 0;
  }
  tracker.tx_bytes = statistics.tx_bytes;
  tracker.rx_bytes = statistics.rx_bytes;
  tracker.last_handshake = statistics.last_handshake;
  tracker.valid = true;
}

bool IsStalledOut(const HandshakeStallTracker& tracker, uint64_t now) {
  // The order check keeps the unsigned subtraction from wrapping when `now` precedes the start.
  return tracker.stalled && now >= tracker.stall_since &&
         now - tracker.stall_since >= kHandshakeStallLimitMs;
}

}  // namespace kivovpn::wireguard
