// The 32 numeric members a native log line may carry, as the reader and the application agree on
// them: the tests hold the word tables and the size limits against this one list.
#pragma once

#include <string_view>
#include <vector>

namespace kivovpn::app::testing {

inline const std::vector<std::string_view> kNumericNativeKeys = {
    "peer_ready",
    "send_attempts",
    "send_ok",
    "send_failed",
    "received",
    "reconnects",
    "command_failed",
    "success",
    "engine_connect_ms",
    "setup_commands_ms",
    "setup_validation_ms",
    "first_failed_code",
    "postcondition_failures",
    "address_expected",
    "address_matched",
    "address_tentative",
    "address_duplicate",
    "complete",
    "last_code",
    "failure_count",
    "pending_groups",
    "elapsed_ms",
    "budget_ms",
    "candidates",
    "candidate_index",
    "handshake",
    "service_start_ms",
    "handshake_wait_ms",
    "stop_ms",
    "tx_bytes",
    "rx_bytes",
    "stats_reads",
};

}  // namespace kivovpn::app::testing
