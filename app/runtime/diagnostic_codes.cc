/*
 * Holds the fixed vocabularies of failure codes and storage stage names, and answers whether a
 * text belongs to them. The codes sit in four constant tables: the large one is sorted and
 * searched by halving, the three small ones are scanned. IsKnownFailureCode joins all four, while
 * IsKnownDiagnosticCode looks at the large one alone. The stage names are composed from word lists
 * on first use and then kept, so the lookup and the list handed out share one source.
 */
#include "app/runtime/diagnostic_codes.h"

#include <algorithm>
#include <array>

namespace kivovpn::app {
namespace {

// Sorted (byte order) so that a lookup is a binary search.
constexpr std::array<std::string_view, 206> kKnownDiagnosticCodes = {
    "api_bootstrap_unavailable",
    "api_error",
    "api_resolution_unavailable",
    "api_token_expired",
    "api_transport_unsupported",
    "broker_busy",
    "broker_protocol_error",
    "broker_response_timeout",
    "broker_unavailable",
    "broker_write_failed",
    "certificate_expired",
    "certificate_invalid",
    "certificate_validation_failed",
    "cleanup_failed",
    "csr_generation_failed",
    "device_exists",
    "device_identity_revoked",
    "device_limit",
    "device_proof_invalid",
    "device_proof_replayed",
    "driver_unavailable",
    "email_delivery_unavailable",
    "email_verification_required",
    "endpoint_resolution_failed",
    "handshake_timeout",
    "identity_renewal_unexpected",
    "installation_required",
    "invalid_activation_response",
    "invalid_api_response",
    "invalid_configuration",
    "invalid_credentials",
    "invalid_device",
    "invalid_device_configuration",
    "invalid_location",
    "invalid_migration_response",
    "invalid_response",
    "ipv6_unavailable",
    "key_generation_failed",
    "key_unavailable",
    "location_migration_conflict",
    "location_migration_device_changed",
    "location_migration_verification_failed",
    "login_requires_disconnect",
    "native_bridge_unavailable",
    "native_operation_failed",
    "network_error",
    "network_protection_failed",
    "network_timeout",
    "network_unavailable",
    "node_unavailable",
    "not_found",
    "openvpn_activation_invalid",
    "openvpn_adapter_failed",
    "openvpn_auth_failed",
    "openvpn_certificate_expired",
    "openvpn_certificate_expiry_mismatch",
    "openvpn_certificate_identity_mismatch",
    "openvpn_certificate_validation_failed",
    "openvpn_cleanup_failed",
    "openvpn_client_config_failed",
    "openvpn_client_halted",
    "openvpn_client_setup_failed",
    "openvpn_connection_failed",
    "openvpn_connection_timeout",
    "openvpn_core_stalled",
    "openvpn_core_status_error",
    "openvpn_core_unavailable",
    "openvpn_csr_generation_failed",
    "openvpn_dco_peer_failed",
    "openvpn_dco_profile_incompatible",
    "openvpn_dns_configuration_failed",
    "openvpn_driver_restart_required",
    "openvpn_external_pki_failed",
    "openvpn_identity_cleanup_pending",
    "openvpn_identity_clear_failed",
    "openvpn_identity_store_failed",
    "openvpn_identity_unavailable",
    "openvpn_key_generation_failed",
    "openvpn_local_identity_failed",
    "openvpn_local_identity_mismatch",
    "openvpn_migration_certificate_mismatch",
    "openvpn_native_failed",
    "openvpn_network_configuration_failed",
    "openvpn_network_metadata_invalid",
    "openvpn_no_server_response",
    "openvpn_operation_pending",
    "openvpn_operation_timeout",
    "openvpn_profile_crypto_failed",
    "openvpn_profile_rejected",
    "openvpn_profile_unavailable",
    "openvpn_recovery_exhausted",
    "openvpn_renewal_not_prepared",
    "openvpn_renewal_state_invalid",
    "openvpn_service_start_failed",
    "openvpn_signer_unavailable",
    "openvpn_start_failed",
    "openvpn_stop_timeout",
    "openvpn_tls_handshake_failed",
    "openvpn_transport_failed",
    "permission_denied",
    "profile_forbidden_directive",
    "profile_invalid_ca",
    "profile_invalid_cipher",
    "profile_invalid_remote",
    "profile_invalid_tls_crypt_v2",
    "profile_invalid_verification_name",
    "profile_missing_required_directive",
    "profile_rejected",
    "proxy_authentication_failed",
    "proxy_certificate_invalid",
    "proxy_controlled_by_extension",
    "proxy_controlled_by_policy",
    "proxy_creation_uncertain",
    "proxy_unavailable",
    "rate_limited",
    "renewal_unexpected",
    "request_timeout",
    "response_too_large",
    "revoke_unexpected",
    "runtime_status_unavailable",
    "runtime_unavailable",
    "secure_storage_corrupt",
    "secure_storage_read_failed",
    "secure_storage_write_failed",
    "server_error",
    "service_configuration_mismatch",
    "service_install_failed",
    "service_unavailable",
    "session_expired",
    "storage_access_denied",
    "storage_corrupt",
    "storage_decryption_failed",
    "storage_error",
    "storage_failure",
    "storage_io_error",
    "storage_unavailable",
    "subscription_required",
    "system_vpn_resume_corrupt",
    "system_vpn_resume_failed",
    "system_vpn_resume_identity_changed",
    "system_vpn_resume_identity_invalid",
    "system_vpn_resume_network_timeout",
    "system_vpn_resume_session_invalid",
    "system_vpn_resume_storage_failed",
    "target_unavailable",
    "tls_alert_bad_certificate",
    "tls_alert_misc",
    "tls_alert_unknown_ca",
    "tls_alert_unsupported_certificate",
    "tls_certificate_expired",
    "tls_certificate_revoked",
    "tls_client_certificate_required",
    "tls_handshake_failed",
    "tls_handshake_rejected",
    "tls_signature_algorithm_rejected",
    "tls_version_rejected",
    "traffic_guard_failed",
    "tun_establish_exception",
    "tun_establish_returned_null",
    "tun_failed",
    "tun_halted",
    "tun_interface_create_failed",
    "tun_interface_disabled",
    "tun_network_mismatch",
    "tun_setup_failed",
    "tunnel_failure",
    "tunnel_handshake_timeout",
    "tunnel_start_failed",
    "tunnel_start_unexpected",
    "tunnel_stop_failed",
    "tunnel_stop_timeout",
    "ui_disconnect_timeout",
    "ui_disconnect_unexpected",
    "unauthorized",
    "unexpected_error",
    "unknown_error",
    "update_download_failed",
    "update_environment_invalid",
    "update_environment_unavailable",
    "update_install_failed",
    "update_installation_unprotected",
    "update_manifest_invalid",
    "update_network_failed",
    "update_not_prepared",
    "update_preinstall_failed",
    "update_request_failed",
    "update_storage_failed",
    "update_unavailable",
    "update_unsigned_application",
    "update_unsupported",
    "update_verification_failed",
    "update_version_invalid",
    "update_vpn_cleanup_failed",
    "verification_email_cooldown",
    "vpn_host_destroyed",
    "vpn_host_unavailable",
    "vpn_permission_request_failed",
    "webrtc_control_unavailable",
    "wireguard_configuration_invalid",
    "wireguard_foreground_service_unavailable",
    "wireguard_handshake_timeout",
    "wireguard_identity_invalid",
    "wireguard_identity_store_failed",
    "wireguard_identity_unavailable",
    "wireguard_start_failed",
    "wireguard_stop_timeout",
};

// Not in byte order, so it must be searched with Contains and not by halving. The array size has
// to match the entries: a larger one would add empty views, and an empty code would then count as
// known.
constexpr std::array<std::string_view, 10> kAccountSignInCodes = {
    "browser_auth_canceled",        "browser_auth_timeout",
    "browser_auth_denied",          "browser_auth_callback_unavailable",
    "browser_auth_launch_failed",   "browser_auth_invalid_response",
    "desktop_auth_invalid_request", "desktop_auth_invalid_grant",
    "desktop_auth_unavailable",     "account_login_required",
};

// Kept out of the sorted table, so IsKnownDiagnosticCode answers false for this code and
// IsKnownFailureCode answers true.
constexpr std::array<std::string_view, 1> kDeviceLocationCodes = {"device_location_locked"};

// Also unsorted and disjoint from the large table: "api_resolver_invalid_response" is here, the
// similar "api_resolution_unavailable" is there.
constexpr std::array<std::string_view, 5> kLocalRuntimeCodes = {
    "api_resolver_invalid_response", "runtime_detection_failed", "runtime_owned_by_another_user",
    "maintenance_in_progress",       "invalid_argument",
};

// Scans from the front, so the order of the list does not matter. Whole texts are compared with
// case: "browser_auth" does not match "browser_auth_denied". N comes from the argument, which lets
// tables of different lengths share this.
template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Composes 51 names: 3 fixed ones, 5 levels times 8 checks, 3 creations and 5 configuration steps.
// The order is fixed by the loops: "wg_storage_kivovpn_path" stands at index 3 + 2 * 8 + 3 = 22,
// counted from zero. A word added to a list changes the accepted names at once, and one added to
// the levels brings eight.
std::vector<std::string> BuildRuntimeStorageStages() {
  constexpr std::array<std::string_view, 5> kLevels = {"ancestor", "program_data", "kivovpn",
                                                       "runtime", "wireguard"};
  constexpr std::array<std::string_view, 8> kChecks = {"open",     "metadata",   "type",  "path",
                                                       "security", "descriptor", "owner", "acl"};
  // Leaves out "ancestor" and "program_data", so "wg_storage_ancestor_create" is not a stage
  // although "wg_storage_ancestor_open" is.
  constexpr std::array<std::string_view, 3> kCreatedLevels = {"kivovpn", "runtime", "wireguard"};
  constexpr std::array<std::string_view, 5> kConfigSteps = {"create", "write", "flush", "close",
                                                            "replace"};
  const std::string prefix = "wg_storage_";
  // These three fall outside the grid of levels and checks. "directory" is not a level, so it has
  // "open" and "descriptor" here but no "owner" or "acl".
  std::vector<std::string> stages = {prefix + "program_data_lookup", prefix + "directory_open",
                                     prefix + "directory_descriptor"};
  // Every level gets every check, the levels outermost, so the eight names of one level stand
  // together.
  for (std::string_view level : kLevels) {
    for (std::string_view check : kChecks) {
      stages.push_back(prefix + std::string(level) + "_" + std::string(check));
    }
  }
  for (std::string_view level : kCreatedLevels) {
    stages.push_back(prefix + std::string(level) + "_create");
  }
  // Gives "wg_storage_config_create" to "wg_storage_config_replace"; "config" takes none of the
  // checks above.
  for (std::string_view step : kConfigSteps)
    stages.push_back(prefix + "config_" + std::string(step));
  return stages;
}

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and
// callers need no copy. The same holds for the three accessors of the smaller tables.
std::span<const std::string_view> KnownDiagnosticCodes() { return kKnownDiagnosticCodes; }

// Halving 206 entries takes about eight steps, but it relies on the table's byte order: an entry
// put in the wrong place can be missed, or hide its neighbours, without an error. An underscore
// sorts before lowercase letters, so "tun_setup_failed" comes before "tunnel_failure". An array
// size above the number of entries would break the order too, with empty views at the end.
bool IsKnownDiagnosticCode(std::string_view code) {
  return std::binary_search(kKnownDiagnosticCodes.begin(), kKnownDiagnosticCodes.end(), code);
}

std::span<const std::string_view> AccountSignInCodes() { return kAccountSignInCodes; }
std::span<const std::string_view> DeviceLocationCodes() { return kDeviceLocationCodes; }
std::span<const std::string_view> LocalRuntimeCodes() { return kLocalRuntimeCodes; }

// Tries the large table first and scans the small ones only on a miss. No code stands in two
// tables, so 206 + 10 + 1 + 5 = 222 codes are accepted. A new table has to be added to this
// condition to count.
bool IsKnownFailureCode(std::string_view code) {
  return IsKnownDiagnosticCode(code) || Contains(kAccountSignInCodes, code) ||
         Contains(kDeviceLocationCodes, code) || Contains(kLocalRuntimeCodes, code);
}

// Built on the first call; the language makes that initialisation happen once even when threads
// arrive together. Later calls return the same vector, so references to its texts stay valid while
// the program runs.
const std::vector<std::string>& RuntimeStorageStages() {
  static const std::vector<std::string> stages = BuildRuntimeStorageStages();
  return stages;
}

// Scans the names because they are in composition order, not sorted. The match is exact, so the
// prefix "wg_storage_" alone or an empty text gives false.
bool IsRuntimeStorageStage(std::string_view stage) {
  const std::vector<std::string>& stages = RuntimeStorageStages();
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

}  // namespace kivovpn::app
