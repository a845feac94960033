/*
 * Holds the words and number ranges a trace event may carry, and looks them up by key. The first
 * call of Get builds one set of words for each identifier key, from the arrays here and from lists
 * kept by the account, report and runtime code; the number ranges are a constant table. After that
 * nothing changes, so pointers and spans handed out stay good until the program exits. The order
 * of both tables is also the order in which an event's members are written.
 */
#include "app/diagnostics/trace/trace_whitelist.h"

#include <array>

#include "app/account/windows_update_failure.h"
#include "app/account/windows_update_trace_codes.h"
#include "app/model/report/report_enumerations.h"
#include "app/runtime/diagnostic_codes.h"
#include "app/runtime/failure_trace.h"

namespace kivovpn::app {
namespace {

// The size is written out in these arrays, so it has to change with the list. Too many words do
// not compile, while too few leave an empty entry at the end, which would then be admitted as an
// empty value.
constexpr std::array<std::string_view, 13> kAreas = {
    "account",   "api_request", "api_transport", "devices", "locations",
    "network",   "openvpn",     "runtime_state", "startup", "storage",
    "tls_trust", "update",      "wireguard"};

// These words are matched exactly and by case, like all words of the sets: "IPv6" is refused where
// "ipv6" passes.
constexpr std::array<std::string_view, 3> kFamilies = {"ipv4", "ipv6", "system"};

// The sets are kept apart by key, so one word may stand under several: "storage" is both an error
// kind and an area.
constexpr std::array<std::string_view, 9> kErrorKinds = {
    "unexpected",     "structured",    "tls",    "socket", "timeout",
    "http_transport", "native_bridge", "format", "storage"};

// Events named one by one.
constexpr std::array<std::string_view, 104> kNamedEvents = {
    "manual_installation_required",
    "api_activation_received",
    "api_configuration_received",
    "api_enrollment_failed",
    "attempt_failed",
    "begin",
    "body_completed",
    "body_failed",
    "body_started",
    "cancelled",
    "certificate_renewal_failed",
    "check_succeeded",
    "completed",
    "connection_failed",
    "connection_started",
    "deferred",
    "device_binding_failed",
    "device_enrollment_started",
    "disconnect_acknowledged",
    "disconnect_failed",
    "disconnect_started",
    "disconnect_state_recovered",
    "error",
    "failed",
    "fallback",
    "headers_completed",
    "identity_reset_completed",
    "identity_reset_failed",
    "identity_reset_started",
    "ipv6_enrollment_fallback",
    "ipv6_profile_fallback",
    "json_completed",
    "json_failed",
    "json_started",
    "local_identity_ready",
    "migration_tunnel_suspend_started",
    "migration_tunnel_suspend_succeeded",
    "native_connect_acknowledged",
    "native_connect_failed",
    "native_connect_started",
    "native_resolution_completed",
    "native_resolution_failed",
    "native_resolution_started",
    "native_state_recovered",
    "network_protection_prepare_failed",
    "network_protection_prepare_started",
    "network_protection_prepare_succeeded",
    "open_completed",
    "open_started",
    "openvpn_profile_release_completed",
    "openvpn_profile_release_failed",
    "openvpn_profile_release_required",
    "openvpn_profile_release_started",
    "profile_enrollment_started",
    "profile_pending_exhausted",
    "profile_pending_wait",
    "rejected",
    "resolution_completed",
    "resolver_cache_hit",
    "response_received",
    "send_started",
    "skipped",
    "socket_failed",
    "started",
    "tcp_completed",
    "tcp_started",
    "tls_completed",
    "tls_retry_started",
    "tls_started",
    "trusted",
    "windows_trust_completed",
    "windows_trust_failed",
    "windows_trust_rejected",
    "windows_trust_started",
    "artifact_comparison_completed",
    "artifact_comparison_started",
    "compatibility_completed",
    "compatibility_started",
    "discard_skipped",
    "distribution_completed",
    "distribution_failed",
    "distribution_started",
    "environment_architecture",
    "environment_cached",
    "environment_distribution",
    "operation_coalesced",
    "operation_completed",
    "operation_failed",
    "operation_skipped",
    "operation_started",
    "package_comparison_completed",
    "package_comparison_failed",
    "package_comparison_started",
    "package_support_completed",
    "package_support_started",
    "preinstall_skipped",
    "prepared_environment_completed",
    "prepared_environment_started",
    "saved_session_storage_unavailable",
    "saved_session_verification_pending",
    "saved_session_verification_rejected",
    "saved_session_verification_succeeded",
    "version_comparison_completed",
    "version_comparison_started",
};

// Update steps, each traced as started, completed and failed.
constexpr std::array<std::string_view, 6> kStepPrefixes = {
    "environment", "manifest", "discard", "download_prepare", "preinstall", "install_launch",
};

// The steps of recovering the connection state at start-up and afterwards: events, each also
// with "_failed", and stages.
constexpr std::array<std::string_view, 15> kStateRecoveryNames = {
    "startup_wireguard_connected",
    "startup_openvpn_connected",
    "startup_duplicate_openvpn_disconnect",
    "startup_protection_owner",
    "startup_state_commit",
    "startup_wireguard_protection_snapshot",
    "startup_openvpn_protection_snapshot",
    "startup_wireguard_protection_fallback",
    "startup_openvpn_protection_fallback",
    "recovery_wireguard_connected",
    "recovery_openvpn_connected",
    "recovery_wireguard_protection_snapshot",
    "recovery_openvpn_protection_snapshot",
    "recovery_wireguard_protection_fallback",
    "recovery_openvpn_protection_fallback",
};

// The stages of sign-in, requests, the catalogues, the preferences and the native side.
constexpr std::array<std::string_view, 51> kOtherStages = {
    "browser_auth_listener",
    "browser_auth_open",
    "browser_auth_callback",
    "browser_auth_exchange",
    "location_migration",
    "resolution",
    "tcp_connect",
    "system_dns_and_tcp",
    "account_authentication",
    "local_identity",
    "device_catalogue",
    "native_snapshot",
    "diagnostic_environment",
    "catalogue_refresh",
    "connectivity_listener",
    "decode_response",
    "device_binding_storage",
    "device_catalogue_refresh",
    "device_catalogue_session_storage",
    "initial_remote_data",
    "initialize",
    "native_preferences",
    "native_resolution",
    "network_protection_prepare",
    "open_connection",
    "openvpn_availability",
    "preferences_auto_connect",
    "preferences_favorites",
    "preferences_language",
    "preferences_notifications",
    "preferences_protocol",
    "preferences_recent_locations",
    "preferences_security",
    "preferences_selected_location",
    "preferences_theme",
    "read_response",
    "request",
    "response_headers",
    "runtime_observation",
    "saved_session_recovery",
    "saved_session_storage",
    "send_request",
    "session_validation",
    "socket_read",
    "socket_write",
    "stored_device_binding",
    "subscription_preflight",
    "subscription_refresh",
    "tls_handshake",
    "windows_certificate_verification",
    "windows_startup_preference",
};

// Words that trace lines carry as codes beyond the failure codes and the update words.
constexpr std::array<std::string_view, 41> kOtherCodes = {
    "browser_auth_token",
    "operation_cancelled",
    "absent",
    "access_allowed",
    "access_denied",
    "access_unknown",
    "account",
    "arm64",
    "automatic_revocation_recovery",
    "cancelled",
    "ca_chain",
    "checked",
    "current_session",
    "devices",
    "device_operation",
    "diagnostic_report",
    "discarded",
    "false",
    "finished",
    "initialized",
    "locations",
    "login",
    "no_saved_session",
    "observed",
    "other",
    "present",
    "retained_protection",
    "revalidated",
    "runtime_not_ready",
    "runtime_verification_pending",
    "secure_defaults",
    "server_certificate",
    "session_unavailable",
    "settled",
    "subscription",
    "superseded",
    "true",
    "update_available",
    "update_manifest",
    "verification_pending",
    "x64",
};

// Both ends of a range are admitted. windows_error spans the signed and the unsigned 32-bit range,
// so one code passes in either spelling, for instance -2147024891 and 2147942405. The longest
// limits have ten digits, within the eleven that ParseTraceNumber reads; a longer limit would need
// that bound raised as well.
constexpr std::array<TraceNumericKey, 10> kNumbers = {{
    {"duration_ms", 0, 86400000},
    {"windows_error", -2147483648LL, 4294967295LL},
    {"tls_error", -2147483648LL, 2147483647LL},
    {"trust_status", 0, 4294967295LL},
    {"http_status", 100, 599},
    {"request_id", 1, 2147483647LL},
    {"connection_id", 1, 2147483647LL},
    {"attempt", 1, 32},
    {"count", 0, 1000000},
    {"bytes", 0, 2147483647LL},
}};

using Values = std::set<std::string, std::less<>>;

// Takes any list whose elements can make a std::string. A word already in the set is dropped
// silently, so an overlap between two lists shows only as a smaller count, which the whitelist
// test compares with a fixed number.
template <typename List>
void Add(Values& values, const List& list) {
  // emplace builds the string in place from a string_view; insert would not compile for one, since
  // that conversion is explicit.
  for (const auto& value : list) values.emplace(value);
}

// The total is 152: 104 named events, 18 from six update steps with three outcomes each, and 30
// from the 15 recovery names, plain and with "_failed". A name added to one of the arrays moves
// this total by one, three or two.
Values Events() {
  Values events;
  Add(events, kNamedEvents);
  // The step "manifest", for example, gives manifest_started, manifest_completed and
  // manifest_failed. Events of a step with another ending, such as environment_cached, have to be
  // in the named list.
  for (const std::string_view step : kStepPrefixes) {
    for (const std::string_view outcome : {"_started", "_completed", "_failed"}) {
      events.insert(std::string(step) + std::string(outcome));
    }
  }
  // The plain names are admitted as events here and once more as stages in Stages().
  Add(events, kStateRecoveryNames);
  for (const std::string_view name : kStateRecoveryNames)
    events.insert(std::string(name) + "_failed");
  return events;
}

// Of the 217 stages, 15 are the recovery names and 51 come from the array above; the other 151
// come from five lists kept elsewhere. A stage added to one of those is admitted here without an
// edit, but the expected count in the test has to follow. The order of the calls does not matter,
// as the set sorts its words.
Values Stages() {
  Values stages;
  Add(stages, RuntimeStorageStages());
  Add(stages, SecureStoreStages());
  Add(stages, kReportStages);
  Add(stages, NativeUpdateStages());
  Add(stages, kStateRecoveryNames);
  Add(stages, kOtherStages);
  Add(stages, BrokerStages());
  return stages;
}

// Of the 330 codes, 41 are listed above and 289 come from the five other lists. A word moved from
// one list to another leaves the total alone; a word put in two lists is counted once.
Values Codes() {
  Values codes;
  Add(codes, KnownDiagnosticCodes());
  Add(codes, AccountSignInCodes());
  Add(codes, DeviceLocationCodes());
  Add(codes, WindowsUpdateTraceCodes::Values());
  Add(codes, LocalRuntimeCodes());
  // "true" and "false" are among these as plain words, so code=true ends up in the event as the
  // text "true", not as a boolean.
  Add(codes, kOtherCodes);
  return codes;
}

}  // namespace

// The position of an entry matters: SanitizeTraceEvent writes the members in this order and the
// test compares the keys by index. The range for "reason" takes its begin and end from two
// separate calls, so UpdateTlsReasons() has to give the same container both times. The keys are
// views of string literals and need no owner.
TraceWhitelist::TraceWhitelist()
    : identifiers_{{
          {"area", Values(kAreas.begin(), kAreas.end())},
          {"event", Events()},
          {"stage", Stages()},
          {"code", Codes()},
          {"family", Values(kFamilies.begin(), kFamilies.end())},
          {"error_kind", Values(kErrorKinds.begin(), kErrorKinds.end())},
          {"reason", Values(UpdateTlsReasons().begin(), UpdateTlsReasons().end())},
      }} {}

// The static local is built once, even when several threads come first together. Building it on
// first use also keeps the lists of the other modules from being read while the program's static
// objects are still being set up.
const TraceWhitelist& TraceWhitelist::Get() {
  static const TraceWhitelist whitelist;
  return whitelist;
}

std::span<const TraceNumericKey> TraceWhitelist::numbers() const { return kNumbers; }

// Null only says that the key is not an identifier. The callers then ask FindNumber, and refuse
// the event when that gives null too.
const TraceIdentifierKey* TraceWhitelist::FindIdentifier(std::string_view key) const {
  for (const TraceIdentifierKey& identifier : identifiers_) {
    // The address is that of the stored entry, which is why the loop takes a reference; a copy
    // would be gone on return.
    if (identifier.key == key) return &identifier;
  }
  return nullptr;
}

// Asked after FindIdentifier, so a key placed in both tables would be treated as an identifier and
// its range never looked at.
const TraceNumericKey* TraceWhitelist::FindNumber(std::string_view key) const {
  for (const TraceNumericKey& number : kNumbers) {
    if (number.key == key) return &number;
  }
  return nullptr;
}

}  // namespace kivovpn::app
