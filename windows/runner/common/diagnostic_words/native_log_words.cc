/*
 * Answers whether a word belongs to one of the fixed vocabularies of the diagnostic log. Each test
 * is an exact search over constant tables, some kept here and some taken from the attempt log,
 * network and OpenVPN headers, so there is no state and no order of calls to respect. The event
 * test takes two words: the area picks the table, and the two tunnel areas also accept names built
 * from an operation and an outcome.
 */
#include "windows/runner/common/diagnostic_words/native_log_words.h"

#include <algorithm>
#include <array>

#include "windows/runner/common/diagnostic_words/attempt_log_fields.h"
#include "windows/runner/common/diagnostic_words/network_command_kind.h"
#include "windows/runner/common/diagnostic_words/openvpn_status_words.h"

namespace kivovpn::native_log {
namespace {

// N is deduced, so tables of different lengths share this one search. The whole word must match,
// case included: "Broker" is refused where "broker" is listed.
template <size_t N>
bool IsOneOf(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr auto kAreas =
    std::to_array<std::string_view>({"broker", "runtime", "wireguard", "openvpn", "protection"});

// Besides the OpenVPN engine's diagnostic names, which its own table gives.
constexpr auto kLocalErrorCodeNames = std::to_array<std::string_view>({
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

// The tables are independent: "service_install_failed" is both an event here and a local error
// code, and needs its entry in each.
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

// The service's watch over the filter: a restore after another program's change (a failed one
// logged once for a run of retries), and a watch that could not start.
constexpr auto kProtectionAreaEvents = std::to_array<std::string_view>({
    "filters_restored",
    "filters_restored_prepared",
    "filters_restore_failed",
    "filter_watch_failed",
});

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

// Pins the table sizes, so adding or dropping a word stops the build until the number here is
// changed too. A word renamed in place keeps the size and passes.
static_assert(kLocalErrorCodeNames.size() == 18 && kOpenVpnStateNames.size() == 22 &&
              attempt_log::kNumericFields.size() == 32 && kBrokerAreaEvents.size() == 18);

// "<operation>_<outcome>" of a tunnel area. The outcomes hold no '_', so the last one splits.
bool IsOperationOutcome(std::string_view event) {
  // "connect_failed" splits at index 7 into "connect" and "failed". A trailing '_' leaves an empty
  // outcome, which no entry matches.
  const size_t split = event.rfind('_');
  if (split == std::string_view::npos) return false;
  return IsOneOf(kTunnelOperations, event.substr(0, split)) &&
         IsOneOf(kOutcomes, event.substr(split + 1));
}

}  // namespace

bool IsNativeLogArea(std::string_view word) { return IsOneOf(kAreas, word); }
bool IsLocalErrorCodeName(std::string_view word) {
  // ClassifyOpenVpnStatus answers a known name with itself ("none" included), the rest "other".
  return word == openvpn::kStatusOther || openvpn::ClassifyOpenVpnStatus(word) == word ||
         IsOneOf(kLocalErrorCodeNames, word);
}
// The network layer's own names, and "unknown" for a kind outside its table.
bool IsNetworkStepName(std::string_view word) {
  // The loop below asks only for kinds inside the table, which never yield this word, so it needs
  // its own test.
  if (word == "unknown") return true;
  // Asking the naming function itself keeps this test in step with its table: a kind added there,
  // with the count raised, is accepted here unchanged. Kind 0 makes "none" a valid step.
  for (uint32_t kind = 0; kind < network::kNetworkCommandKindCount; ++kind) {
    if (network::NetworkCommandName(kind) == word) return true;
  }
  return false;
}
bool IsOpenVpnStateName(std::string_view word) { return IsOneOf(kOpenVpnStateNames, word); }
bool IsConnectionStageName(std::string_view word) {
  return IsOneOf(attempt_log::kEngineStageWords, word);
}
bool IsNumericNativeLogKey(std::string_view key) {
  return IsOneOf(attempt_log::kNumericFields, key);
}

bool IsBrokerEventName(std::string_view area, std::string_view event) {
  if (area == "broker") return IsOneOf(kBrokerAreaEvents, event);
  if (area == "runtime") return IsOneOf(kRuntimeAreaEvents, event);
  if (area == "protection") return IsOneOf(kProtectionAreaEvents, event);
  // An area outside the five known ones has no events at all, whatever the event word.
  if (area != "wireguard" && area != "openvpn") return false;
  // These fixed names must be accepted before the split: "native_error" would divide into "native"
  // and "error", which are neither an operation nor an outcome.
  if (event == "native_error" || event == "connection_attempt_snapshot") return true;
  // Only OpenVPN has this event; for "wireguard" it falls through to the split and is refused.
  if (area == "openvpn" && event == "cleanup_snapshot") return true;
  return IsOperationOutcome(event);
}

}  // namespace kivovpn::native_log
