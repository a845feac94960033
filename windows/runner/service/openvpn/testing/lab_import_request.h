// The application's side of an OpenVPN connect in the lab: the account id that the WireGuard
// identity keeps, the service's certificate request, the certificate the lab server's CA issues to
// it, and the import request (the whole internet through the tunnel, every protection on).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"

namespace kivovpn::openvpn::testing {

inline constexpr const char* kLabAccount = "lab-account";
inline constexpr const char* kLabDevice = "lab-device";

// The lab's server: Debian's openvpn on 1194 (the port every profile of ours names), pinging every
// second and restarting a silent session after five, so a vanished server shows within seconds.
inline ovpn::testing::OpenVpnTestServerOptions LabServerOptions() {
  ovpn::testing::OpenVpnTestServerOptions options;
  options.keepalive = ovpn::testing::TestServerKeepalive{1, 5};
  return options;
}

// The account id goes with the WireGuard identity, as the application's sign-in leaves it.
inline ::testing::AssertionResult SetLabAccount(const host::testing::ServiceInNamespace& service) {
  const codec::DecodedEnvelope key = service.Call("wireguard.getOrCreatePublicKey",
                                                  codec::TypedValueMap{{"accountId", kLabAccount}});
  if (key.kind != codec::EnvelopeKind::kSuccess) {
    return ::testing::AssertionFailure() << "no WireGuard key: " << host::testing::ReplyOutcome(key);
  }
  return ::testing::AssertionSuccess();
}

// The service's certificate request and the certificate the server's CA issued to it.
struct ServiceCertificate {
  std::string request_pem;
  ovpn::testing::IssuedCertificate issued;
};

// Asks the service for its request (`method` "openvpn.getOrCreateCsr" or "openvpn.renewCsr") and
// has the server's CA issue the certificate; empty with a reason.
inline std::optional<ServiceCertificate> CertificateFromService(
    const host::testing::ServiceInNamespace& service, ovpn::testing::OpenVpnTestServer& server,
    const std::string& method, std::string& error) {
  const codec::DecodedEnvelope request = service.Call(
      method, codec::TypedValueMap{{"accountId", kLabAccount}, {"deviceId", kLabDevice}});
  if (request.kind != codec::EnvelopeKind::kSuccess || !request.result.AsString()) {
    error = method + ": " + host::testing::ReplyOutcome(request);
    return std::nullopt;
  }
  std::optional<ovpn::testing::IssuedCertificate> issued =
      server.IssueForRequest(*request.result.AsString(), error);
  if (!issued) return std::nullopt;
  return ServiceCertificate{*request.result.AsString(), std::move(*issued)};
}

inline codec::TypedValueMap LabImportRequest(const ovpn::testing::OpenVpnTestServer& server,
                                             const ovpn::testing::IssuedCertificate& certificate) {
  const ovpn::testing::SecretText& key = server.tls_crypt_v2_client_key();
  codec::TypedValueList ciphers;
  for (const std::string& cipher : server.options().data_ciphers) ciphers.emplace_back(cipher);
  return {{"certificatePem", certificate.certificate_pem},
          {"caCertificatePem", server.pki().ca_pem()},
          {"tlsCryptV2ClientKey", std::string(key.data(), key.size())},
          {"endpoint", ovpn::testing::OpenVpnTestServer::kAddress},
          {"address", certificate.tunnel_address + "/24"},
          {"serverName", server.options().server_name},
          {"dns", codec::TypedValueList{server.server_tunnel_address()}},
          {"ciphers", std::move(ciphers)},
          {"remoteCertTlsServer", true},
          {"killSwitch", true},
          {"dnsProtection", true},
          {"webRtcProtection", true}};
}

// The application's connect: the protections first, then the import.
inline std::vector<host::testing::RelayedCall> LabConnectCalls(
    const ovpn::testing::OpenVpnTestServer& server,
    const ovpn::testing::IssuedCertificate& certificate) {
  return {{"openvpn.prepareConnection", codec::TypedValueMap{}},
          {"openvpn.importAndConnect", LabImportRequest(server, certificate)}};
}

}  // namespace kivovpn::openvpn::testing
