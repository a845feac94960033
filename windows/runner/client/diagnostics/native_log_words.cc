/*
 * Holds the fixed vocabulary of the native log and answers whether a given word belongs to it. The
 * lists are compile-time arrays, and most lookups are one exact search through IsOneOf; the
 * network step names are asked from the network layer instead. IsBrokerEventName joins the parts:
 * the area selects a list of whole event names, or for the two tunnel areas a few fixed names and
 * the operation and outcome pairs. Nothing here changes at run time, so calls need no order.
 */
#include "windows/runner/client/diagnostics/native_log_words.h"

#include <algorithm>
#include <array>

#include "windows/runner/service/network/network_command_kind.h"

namespace kivovpn::client::diagnostics {
namespace {

// Compares whole words with their case, so neither a prefix nor an empty word matches. The search
// is linear, which suits lists of a few dozen words.
template <size_t N>
bool IsOneOf(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr auto kAreas =
    std::to_array<std::string_view>({"broker", "runtime", "wireguard", "openvpn"});

// "none" and "other" are names in their own right here, but "unknown_error" is not listed and does
// not pass.
constexpr auto kLocalErrorCodeNames = std::to_array<std::string_view>({
    "other",
    "none",
    "openvpn_connection_failed",
    "openvpn_transport_started",
    "openvpn_adapter_opened",
    "openvpn_adapter_failed",
    "openvpn_transport_failed",
    "openvpn_profile_crypto_failed",
    "openvpn_local_identity_mismatch",
    "openvpn_local_identity_failed",
    "openvpn_certificate_validation_failed",
    "openvpn_tls_handshake_failed",
    "openvpn_client_config_failed",
    "openvpn_dns_configuration_failed",
    "openvpn_network_configuration_failed",
    "openvpn_dco_profile_incompatible",
    "network_protection_failed",
    "openvpn_stop_timeout",
    "openvpn_cleanup_failed",
    "runtime_unavailable",
    "runtime_status_unavailable",
    "runtime_detection_failed",
    "key_unavailable",
    "storage_failure",
    "storage_error",
    "permission_denied",
    "invalid_configuration",
    "tunnel_failure",
    "tunnel_handshake_timeout",
    "endpoint_resolution_failed",
    "api_bootstrap_unavailable",
    "openvpn_signer_unavailable",
    "maintenance_in_progress",
    "runtime_owned_by_another_user",
    "service_configuration_mismatch",
    "service_install_failed",
    "network_protection_release_failed",
});

// Upper case is part of these words: "CONNECTED" passes here, while "connected" is a connection
// stage. "unknown" is not among them.
constexpr auto kOpenVpnStateNames = std::to_array<std::string_view>({
    "none",
    "RESOLVE",
    "WAIT",
    "WAIT_PROXY",
    "CONNECTING",
    "GET_CONFIG",
    "ASSIGN_IP",
    "ADD_ROUTES",
    "CONNECTED",
    "RECONNECTING",
    "AUTH_PENDING",
    "DISCONNECTED",
    "PAUSE",
    "RESUME",
    "TRANSPORT_ERROR",
    "TUN_ERROR",
    "AUTH_FAILED",
    "CERT_VERIFY_FAIL",
    "TLS_ALERT_HANDSHAKE_FAILURE",
    "TUN_SETUP_FAILED",
    "CONNECTION_TIMEOUT",
    "CLIENT_SETUP",
});

constexpr auto kConnectionStages = std::to_array<std::string_view>({
    "starting",
    "adapter_open",
    "peer_ready",
    "packet_received",
    "tls_active",
    "assign_ip",
    "add_routes",
    "connected",
});

// These are keys, not values. "peer_ready" is also a connection stage, so the two lists must be
// asked separately.
constexpr auto kNumericKeys = std::to_array<std::string_view>({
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
});

constexpr auto kBrokerAreaEvents = std::to_array<std::string_view>({
    "broker_ready",
    "client_connected",
    "request_read",
    "client_authenticated",
    "request_decoded",
    "wireguard_dispatch",
    "wireguard_complete",
    "openvpn_dispatch",
    "openvpn_complete",
    "response_acknowledged",
    "shutdown_pending",
    "shutdown_unconfirmed",
    "shutdown_complete",
    "service_install_failed",
    "connection_failed",
    "request_write_failed",
    "response_unavailable",
    "response_ack_failed",
});

constexpr auto kRuntimeAreaEvents =
    std::to_array<std::string_view>({"runtime_detection_failed", "runtime_status_unavailable"});

// An operation added here is accepted with each outcome and in both tunnel areas; the 8 operations
// and 3 outcomes now make 24 event names.
constexpr auto kTunnelOperations = std::to_array<std::string_view>({
    "connect",
    "prepareConnection",
    "disconnect",
    "prepareIdentityForAccount",
    "recreateIdentityForAccount",
    "resetIdentity",
    "importAndConnect",
    "suspendForMigration",
});

constexpr auto kOutcomes = std::to_array<std::string_view>({"started", "succeeded", "failed"});

// Adding or removing a word in one of these four lists stops the build until its number is changed
// too. The other lists are not counted.
static_assert(kLocalErrorCodeNames.size() == 37 &&
              kOpenVpnStateNames.size() == 22 && kNumericKeys.size() == 32 &&
              kBrokerAreaEvents.size() == 18);

// "<operation>_<outcome>" of a tunnel area. The outcomes hold no '_', so the last one splits.
bool IsOperationOutcome(std::string_view event) {
  // "connect_succeeded" splits into "connect" and "succeeded" and passes. "connect_" leaves an
  // empty outcome and "connect" has no split, so both are refused.
  const size_t split = event.rfind('_');
  if (split == std::string_view::npos) return false;
  return IsOneOf(kTunnelOperations, event.substr(0, split)) &&
         IsOneOf(kOutcomes, event.substr(split + 1));
}

}  // namespace

bool IsNativeLogArea(std::string_view word) { return IsOneOf(kAreas, word); }
bool IsLocalErrorCodeName(std::string_view word) { return IsOneOf(kLocalErrorCodeNames, word); }
// The network layer's own names, and "unknown" for a kind outside its table.
bool IsNetworkStepName(std::string_view word) {
  // Accepted before the loop, because the loop asks only for kinds inside the table and would not
  // meet the name given to one outside it.
  if (word == "unknown") return true;
  // Asking the network layer for each name keeps no second list here that could fall out of step
  // with its table.
  for (uint32_t kind = 0; kind < network::kNetworkCommandKindCount; ++kind) {
    if (network::NetworkCommandName(kind) == word) return true;
  }
  return false;
}
bool IsOpenVpnStateName(std::string_view word) { return IsOneOf(kOpenVpnStateNames, word); }
bool IsConnectionStageName(std::string_view word) { return IsOneOf(kConnectionStages, word); }
bool IsNumericNativeLogKey(std::string_view key) { return IsOneOf(kNumericKeys, key); }

// The same event name can be right in one area and wrong in another: "runtime_detection_failed"
// passes for "runtime" but not for "broker". An area outside the four is refused whatever the
// event.
bool IsBrokerEventName(std::string_view area, std::string_view event) {
  if (area == "broker") return IsOneOf(kBrokerAreaEvents, event);
  if (area == "runtime") return IsOneOf(kRuntimeAreaEvents, event);
  if (area != "wireguard" && area != "openvpn") return false;
  // These names hold a '_' but are no operation and outcome pair: "native_error" would split into
  // "native" and "error" and fail, so they are matched whole first.
  if (event == "native_error" || event == "connection_attempt_snapshot") return true;
  if (area == "openvpn" && event == "cleanup_snapshot") return true;
  return IsOperationOutcome(event);
}

}  // namespace kivovpn::client::diagnostics
