// The OpenVPN engine's status codes and the fixed diagnostic names the snapshot, the log lines and
// the desktop client's log reader know them by.
#pragma once

#include <string_view>

namespace kivovpn::openvpn {

inline constexpr std::string_view kStatusNone = "none";
inline constexpr std::string_view kStatusOther = "other";

inline constexpr std::string_view kConnectionFailed = "openvpn_connection_failed";
inline constexpr std::string_view kTransportStarted = "openvpn_transport_started";
inline constexpr std::string_view kAdapterOpened = "openvpn_adapter_opened";
inline constexpr std::string_view kAdapterFailed = "openvpn_adapter_failed";
inline constexpr std::string_view kTransportFailed = "openvpn_transport_failed";
inline constexpr std::string_view kProfileCryptoFailed = "openvpn_profile_crypto_failed";
inline constexpr std::string_view kLocalIdentityMismatch = "openvpn_local_identity_mismatch";
inline constexpr std::string_view kLocalIdentityFailed = "openvpn_local_identity_failed";
inline constexpr std::string_view kCertificateValidationFailed =
    "openvpn_certificate_validation_failed";
inline constexpr std::string_view kTlsHandshakeFailed = "openvpn_tls_handshake_failed";
inline constexpr std::string_view kClientConfigFailed = "openvpn_client_config_failed";
inline constexpr std::string_view kDnsConfigurationFailed = "openvpn_dns_configuration_failed";
inline constexpr std::string_view kNetworkConfigurationFailed =
    "openvpn_network_configuration_failed";
inline constexpr std::string_view kDcoProfileIncompatible = "openvpn_dco_profile_incompatible";
inline constexpr std::string_view kNetworkProtectionFailed = "network_protection_failed";
inline constexpr std::string_view kStopTimeout = "openvpn_stop_timeout";
inline constexpr std::string_view kCleanupFailed = "openvpn_cleanup_failed";
inline constexpr std::string_view kProfileRejected = "openvpn_profile_rejected";
inline constexpr std::string_view kDriverRestartRequired = "openvpn_driver_restart_required";
inline constexpr std::string_view kNoServerResponse = "openvpn_no_server_response";
inline constexpr std::string_view kCoreStalled = "openvpn_core_stalled";
inline constexpr std::string_view kDcoPeerFailed = "openvpn_dco_peer_failed";

// The code's fixed diagnostic name: "none", one of the first seventeen codes above (from
// kConnectionFailed to kCleanupFailed), or "other".
std::string_view ClassifyOpenVpnStatus(std::string_view code);

}  // namespace kivovpn::openvpn
