/*
 * Checks three pieces of code handling: MapEngineError picks a code from an engine error's name
 * and message, OpenVpnStatus keeps the last code set, and ClassifyOpenVpnStatus reduces a code to
 * a fixed diagnostic vocabulary. Set also writes errors into the progress record bound to the
 * calling thread, so the last test sets codes both on a bound worker thread and on one that is not
 * bound. The tables compare exact strings, and the order of the mapping rules matters as much as
 * their texts.
 */
#include "windows/runner/service/openvpn/openvpn_status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/engine_progress.h"

namespace kivovpn::openvpn {
namespace {

TEST(ClassifyOpenVpnStatus, KnowsNoneAndTheFirstSeventeenCodesOnly) {
  const std::string_view known[] = {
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
  };
  for (std::string_view code : known) {
    const std::string copy(code);  // the answer is the fixed name, not the caller's text
    const std::string_view name = ClassifyOpenVpnStatus(copy);
    EXPECT_EQ(name, code);
    // Equal text at another address: a view into copy would dangle once the caller's string is
    // gone.
    EXPECT_NE(name.data(), copy.data());
  }
  // Codes that a status can hold may still count as other: openvpn_no_server_response is kept by
  // OpenVpnStatus, yet has no name in the vocabulary. The match is exact, so a capital letter or a
  // trailing blank is enough to miss.
  const std::string_view other[] = {
      "openvpn_profile_rejected", "openvpn_driver_restart_required", "openvpn_no_server_response",
      "openvpn_core_stalled",     "openvpn_dco_peer_failed",         "",
      "None",                     "openvpn_connection_failed ",      "other",
  };
  for (std::string_view code : other) EXPECT_EQ(ClassifyOpenVpnStatus(code), "other") << code;
}

TEST(MapEngineError, TheFirstMatchingRuleGivesTheCode) {
  struct Case {
    std::string_view name;
    std::string_view message;
    std::string_view code;
  };
  // Rows that match several rules fix the order. The first message holds the texts of three rules,
  // and dco_compatibility wins over DeviceIoControl( and PEM. X_VERIFY_TUN has both VERIFY and TUN
  // and counts as a certificate failure, AUTH_TUN as a handshake failure. The name decides only
  // when no message rule has matched: AUTH_FAILED with "PEM" is an identity mismatch, with an
  // empty message a handshake failure.
  constexpr Case kCases[] = {
      // The message rules, in order, whatever the name says.
      {"CLIENT_SETUP", "dco_compatibility: DeviceIoControl( PEM", "openvpn_dco_profile_incompatible"},
      {"CERT_VERIFY_FAIL", "cannot acquire TAP handle", "openvpn_adapter_failed"},
      {"AUTH_FAILED", "DeviceIoControl(IOCTL) tls-crypt", "openvpn_adapter_failed"},
      {"X", "no device handle", "openvpn_adapter_failed"},
      {"TUN_ERROR", "bad tls-crypt key and a private key", "openvpn_profile_crypto_failed"},
      {"X", "a static key", "openvpn_profile_crypto_failed"},
      {"TLS_ALERT_HANDSHAKE_FAILURE", "private key does not match", "openvpn_local_identity_mismatch"},
      {"TRANSPORT_ERROR", "bad PEM", "openvpn_local_identity_mismatch"},
      {"AUTH_FAILED", "PEM", "openvpn_local_identity_mismatch"},
      // The name rules.
      {"CERT_VERIFY_FAIL", "", "openvpn_certificate_validation_failed"},
      {"X_VERIFY_TUN", "", "openvpn_certificate_validation_failed"},
      {"AUTH_FAILED", "", "openvpn_tls_handshake_failed"},
      {"TLS_ALERT_HANDSHAKE_FAILURE", "", "openvpn_tls_handshake_failed"},
      {"AUTH_TUN", "", "openvpn_tls_handshake_failed"},
      {"TUN_SETUP_FAILED", "Windows network configuration failed", "openvpn_adapter_failed"},
      {"DCO_ERROR", "", "openvpn_adapter_failed"},
      {"ERR_INVALID_CONFIG", "line 3: option is not supported", "openvpn_client_config_failed"},
      {"ERR_INVALID_OPTION_VAL", "", "openvpn_client_config_failed"},
      {"UNUSED_OPTIONS_ERROR", "", "openvpn_client_config_failed"},
      {"ERR_INVALID_OPTION_CRYPTO", "", "openvpn_profile_crypto_failed"},
      {"TRANSPORT_ERROR", "cannot create the UDP socket", "openvpn_transport_failed"},
      {"UDP_CONNECT_ERROR", "", "openvpn_transport_failed"},
      // Equality, not containment, for the last rules; byte-exact, so case counts.
      {"ERR_INVALID_CONFIG_X", "", "openvpn_connection_failed"},
      {"TRANSPORT_ERROR ", "", "openvpn_connection_failed"},
      {"auth_failed", "pem", "openvpn_connection_failed"},
      {"CONNECTION_TIMEOUT", "no connection within the connect time-out", "openvpn_connection_failed"},
      {"KEEPALIVE_TIMEOUT", "", "openvpn_connection_failed"},
      {"", "", "openvpn_connection_failed"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MapEngineError(c.name, c.message), c.code) << c.name << " / " << c.message;
  }
}

TEST(OpenVpnStatus, StartsAsAFailedConnectionAndKeepsTheLastCode) {
  OpenVpnStatus status;
  EXPECT_EQ(status.Last(), "openvpn_connection_failed");
  status.Set("openvpn_no_server_response");
  EXPECT_EQ(status.Last(), "openvpn_no_server_response");
  // Without a bound progress record nothing else is touched.
  network::EngineProgress unbound;
  // This code would be recorded as an error if a record were bound, so the "none" below comes from
  // the missing binding alone.
  status.Set(kTlsHandshakeFailed);
  EXPECT_EQ(network::CopyEngineProgress(unbound).first_error, "none");
}

// As the session's worker sets codes: errors of the diagnostic vocabulary go into the bound
// record, progress codes and codes outside it do not.
TEST(OpenVpnStatus, ASetOnTheSessionsWorkerRecordsTheFirstAndLastError) {
  OpenVpnStatus status;
  network::EngineProgress progress;
  std::thread worker([&] {
    // The binding belongs to one thread and ends with this scope, so the main thread's later Set
    // does not reach the record.
    const network::ScopedEngineProgress bound(&progress);
    // kProfileRejected is outside the vocabulary, and the next two are in it but report progress,
    // so first_error is still "none" after three sets.
    status.Set(kProfileRejected);
    status.Set(kTransportStarted);
    status.Set(kAdapterOpened);
    EXPECT_EQ(network::CopyEngineProgress(progress).first_error, "none");
    // Sets both first_error and last_error; kNetworkProtectionFailed then moves last_error alone.
    // kNoServerResponse, outside the vocabulary, changes neither but does become the status's last
    // code.
    status.Set(kTlsHandshakeFailed);
    status.Set(kTransportStarted);
    status.Set(kNetworkProtectionFailed);
    status.Set(kNoServerResponse);
  });
  worker.join();
  const network::EngineProgressSnapshot snapshot = network::CopyEngineProgress(progress);
  EXPECT_EQ(snapshot.first_error, "openvpn_tls_handshake_failed");
  EXPECT_EQ(snapshot.last_error, "network_protection_failed");
  EXPECT_EQ(status.Last(), "openvpn_no_server_response");
  // This thread was never bound: a set here leaves the record alone.
  status.Set(kCleanupFailed);
  EXPECT_EQ(network::CopyEngineProgress(progress).last_error, "network_protection_failed");
}

}  // namespace
}  // namespace kivovpn::openvpn
