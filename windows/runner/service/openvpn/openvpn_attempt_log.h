// The engine's two native log lines: the connection-attempt snapshot (how far the session got and
// where the network setup stopped) and the clean-up snapshot (what a stop's tear-down left). No
// address, key or name is written; every value is a number or a fixed word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/engine_progress.h"

namespace kivovpn::openvpn {

// The log's word for a progress stage: "starting" ... "connected"; above 7 "starting".
std::string_view EngineStageWord(uint32_t stage);
// The diagnostics phase of a progress stage: "tunnel_start", "adapter_create", "handshake",
// "addresses_apply", "routes_apply", "completed"; above 7 "tunnel_start".
std::string_view EnginePhaseWord(uint32_t stage);

// How an attempt ended, as the connect hands it to the snapshot.
struct AttemptOutcome {
  std::string_view code;  // the status code at the snapshot, "none" for a success
  uint64_t connect_ms = 0;
  bool success = false;
  bool worker_exception = false;
};

// The whole connection-attempt line with its CR LF.
std::string FormatOpenVpnAttemptLine(native_diagnostics::UtcTime time,
                                     const network::EngineProgressSnapshot& progress,
                                     const network::CommandControl& control,
                                     const AttemptOutcome& outcome);

enum class CleanupCompletion : uint8_t { kIncomplete, kComplete };

// The whole clean-up line with its CR LF; `control` is read by the thread that owns its clean-up.
std::string FormatOpenVpnCleanupLine(native_diagnostics::UtcTime time,
                                     const network::CommandControl& control, uint64_t elapsed_ms,
                                     CleanupCompletion completion);

// An incomplete clean-up is logged at most once per this interval; a complete one always.
inline constexpr uint64_t kIncompleteCleanupLogIntervalMs = 5000;
// Whether a clean-up line is due now, given when the last one was written (0: never).
bool IsCleanupLineDue(CleanupCompletion completion, uint64_t now_ms, uint64_t last_written_ms);

}  // namespace kivovpn::openvpn
