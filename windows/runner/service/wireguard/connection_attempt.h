// One line in the caller's native diagnostic log per endpoint candidate a connect tried: how far
// it got and where its time went. No address, key or name is written.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/common/native_diagnostics/utc_clock.h"

namespace kivovpn::wireguard {

enum class AttemptStage : uint64_t {
  kStarting = 0,  // configuration written, service started
  kAdapterOpen = 1,
  kPeerReady = 2,  // waiting for the handshake
  kConnected = 3,
};

struct ConnectionAttemptSnapshot {
  uint64_t candidates = 0;
  uint64_t candidate_index = 0;
  AttemptStage stage = AttemptStage::kStarting;
  bool handshake = false;  // a handshake time was read
  bool success = false;
  // Milliseconds; 0 for what the attempt's path did not measure.
  uint64_t elapsed_ms = 0;
  uint64_t budget_ms = 0;
  uint64_t service_start_ms = 0;
  uint64_t handshake_wait_ms = 0;
  uint64_t stop_ms = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint64_t stats_reads = 0;
};

// "candidates=1 candidate_index=0 stage=connected handshake=1 ..." (no line end).
std::string FormatConnectionAttempt(const ConnectionAttemptSnapshot& snapshot);

// The whole log line: the UTC time, the area and event, the fields, CR LF.
std::string FormatConnectionAttemptLine(native_diagnostics::UtcTime time,
                                        const ConnectionAttemptSnapshot& snapshot);

}  // namespace kivovpn::wireguard
