// The fields of the native log's connection-attempt and clean-up lines, and the stage words the
// attempt line carries: the tunnel modules write them and the desktop client's log reader keeps
// exactly these.
#pragma once

#include <array>
#include <string_view>

namespace kivovpn::attempt_log {

// The OpenVPN connection-attempt line.
inline constexpr std::string_view kPeerReady = "peer_ready";
inline constexpr std::string_view kSendAttempts = "send_attempts";
inline constexpr std::string_view kSendOk = "send_ok";
inline constexpr std::string_view kSendFailed = "send_failed";
inline constexpr std::string_view kReceived = "received";
inline constexpr std::string_view kReconnects = "reconnects";
inline constexpr std::string_view kStage = "stage";
inline constexpr std::string_view kLastEvent = "last_event";
inline constexpr std::string_view kFirstError = "first_error";
inline constexpr std::string_view kLastError = "last_error";
inline constexpr std::string_view kFailureBeforeStop = "failure_before_stop";
inline constexpr std::string_view kCommandFailed = "command_failed";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kWorkerException = "worker_exception";
inline constexpr std::string_view kEngineConnectMs = "engine_connect_ms";
inline constexpr std::string_view kSetupCommandsMs = "setup_commands_ms";
inline constexpr std::string_view kSetupValidationMs = "setup_validation_ms";
inline constexpr std::string_view kFirstFailedAction = "first_failed_action";
inline constexpr std::string_view kFirstFailedCode = "first_failed_code";
inline constexpr std::string_view kPostconditionFailures = "postcondition_failures";
inline constexpr std::string_view kAddressExpected = "address_expected";
inline constexpr std::string_view kAddressMatched = "address_matched";
inline constexpr std::string_view kAddressTentative = "address_tentative";
inline constexpr std::string_view kAddressDuplicate = "address_duplicate";
// The OpenVPN clean-up line.
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kLastAction = "last_action";
inline constexpr std::string_view kLastCode = "last_code";
inline constexpr std::string_view kFailureCount = "failure_count";
inline constexpr std::string_view kPendingGroups = "pending_groups";
inline constexpr std::string_view kElapsedMs = "elapsed_ms";
inline constexpr std::string_view kBudgetMs = "budget_ms";
// The WireGuard connection-attempt line (with kStage, kSuccess, kElapsedMs and kBudgetMs).
inline constexpr std::string_view kCandidates = "candidates";
inline constexpr std::string_view kCandidateIndex = "candidate_index";
inline constexpr std::string_view kHandshake = "handshake";
inline constexpr std::string_view kServiceStartMs = "service_start_ms";
inline constexpr std::string_view kHandshakeWaitMs = "handshake_wait_ms";
inline constexpr std::string_view kStopMs = "stop_ms";
inline constexpr std::string_view kTxBytes = "tx_bytes";
inline constexpr std::string_view kRxBytes = "rx_bytes";
inline constexpr std::string_view kStatsReads = "stats_reads";

// The fields whose values are unsigned 32-bit decimal numbers.
inline constexpr std::array<std::string_view, 32> kNumericFields = {
    kPeerReady,
    kSendAttempts,
    kSendOk,
    kSendFailed,
    kReceived,
    kReconnects,
    kCommandFailed,
    kSuccess,
    kEngineConnectMs,
    kSetupCommandsMs,
    kSetupValidationMs,
    kFirstFailedCode,
    kPostconditionFailures,
    kAddressExpected,
    kAddressMatched,
    kAddressTentative,
    kAddressDuplicate,
    kComplete,
    kLastCode,
    kFailureCount,
    kPendingGroups,
    kElapsedMs,
    kBudgetMs,
    kCandidates,
    kCandidateIndex,
    kHandshake,
    kServiceStartMs,
    kHandshakeWaitMs,
    kStopMs,
    kTxBytes,
    kRxBytes,
    kStatsReads,
};

// The OpenVPN engine's progress stages in order, as the attempt line's stage words.
inline constexpr std::array<std::string_view, 8> kEngineStageWords = {
    "starting",   "adapter_open", "peer_ready", "packet_received",
    "tls_active", "assign_ip",    "add_routes", "connected"};

}  // namespace kivovpn::attempt_log
