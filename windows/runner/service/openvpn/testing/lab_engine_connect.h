// The engine's side of a connect to the lab's server, without the service: the server's client
// identity in a user's store, the import request (kill switch off, so nothing is filtered before
// the tunnel is bound), and a server that never answers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "windows/runner/common/openvpn_identity/openvpn_identity.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/common/wireguard_identity/wireguard_identity.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/openvpn/openvpn_import_request.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::openvpn::testing {

inline platform::SecretBytes LabSecret(std::string_view text) { return {text.begin(), text.end()}; }

// The identity in `slot` and the account id beside it, as a sign-in and a certificate request
// leave them.
inline ::testing::AssertionResult SaveLabEngineIdentity(
    const secure_store::SecureStore& store, const ovpn::testing::OpenVpnTestServer& server,
    OpenVpnIdentitySlot slot, std::string_view account) {
  const ovpn::testing::TestClientIdentity& client = server.client();
  const OpenVpnIdentity identity{LabSecret({client.key_pem.data(), client.key_pem.size()}),
                                 LabSecret(client.request_pem), LabSecret(account),
                                 LabSecret("device_1")};
  if (!OpenVpnIdentityStore(store).SaveOpenVpnIdentity(slot, identity) ||
      !store.Write(wireguard::kAccountIdEntry, LabSecret(account))) {
    return ::testing::AssertionFailure() << "the identity was not saved";
  }
  return ::testing::AssertionSuccess();
}

// Fills `request` in place: a request cannot be assigned.
inline void FillLabEngineRequest(const ovpn::testing::OpenVpnTestServer& server,
                                 OpenVpnImportRequest& request) {
  const ovpn::testing::TestClientIdentity& client = server.client();
  request.certificate_pem = client.certificate_pem;
  request.ca_certificate_pem = server.pki().ca_pem();
  request.tls_crypt_v2_client_key.assign(server.tls_crypt_v2_client_key().begin(),
                                         server.tls_crypt_v2_client_key().end());
  request.endpoint = ovpn::testing::OpenVpnTestServer::kAddress;
  request.address = server.ClientTunnelAddress(client) + "/24";
  request.addresses = {request.address};
  request.server_name = "server";
  request.dns = {server.server_tunnel_address()};
  request.ciphers = {"AES-256-GCM"};
  request.remote_cert_tls_server = true;
  request.settings.kill_switch = false;
}

// The server's namespace drops every datagram to the OpenVPN port.
inline ::testing::AssertionResult SilenceLabServer(const std::string& server_namespace) {
  const std::vector<std::vector<std::string>> commands = {
      {"add", "table", "inet", "kvtest"},
      {"add", "chain", "inet", "kvtest", "in", "{", "type", "filter", "hook", "input", "priority",
       "0", ";", "}"},
      {"add", "rule", "inet", "kvtest", "in", "udp", "dport", "1194", "drop"}};
  for (const std::vector<std::string>& command : commands) {
    if (protection::Nft(server_namespace, command) != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "nft " << ::testing::PrintToString(command);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kivovpn::openvpn::testing
