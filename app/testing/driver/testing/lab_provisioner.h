// What the local account service grants on the lab's road: the registered device's key let into
// the wireguard-go peer of the lab's server namespace, and the peer's endpoint and addresses; and,
// when an OpenVPN server runs there, profiles for it: the client's request signed by that server's
// authority and a fresh tls-crypt-v2 client key wrapped with that server's key.
#pragma once

#include <optional>
#include <string>

#include "tools/account-service/provisioner.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::driver::testing {

inline constexpr char kLabDnsServer[] = "10.77.0.1";

class LabProvisioner : public account_service::Provisioner {
 public:
  // `peer` runs (and outlives this) with the keys whose public half is `server_public_key`.
  LabProvisioner(wireguard::testing::ServerPeer& peer, std::string server_public_key)
      : peer_(peer), server_public_key_(std::move(server_public_key)) {}

  // Every device gets the lab's one client address, IPv4 only. A key the peer refuses throws,
  // which the service answers as its own failure.
  account_service::WireGuardPeerGrant AddWireGuardPeer(
      const account_service::WireGuardPeerRequest& request) override;
  // The peer keeps the key: the device goes with the test.
  void RemoveWireGuardPeer(const std::string& device_id) override;
  // The lab's OpenVPN server when one was given, else the made-up one no test connects to.
  account_service::OpenVpnServer OpenVpnServerFor(const std::string& location_id,
                                                  uint32_t device_number, bool ipv6) override;
  // Signed by the lab's OpenVPN server when one was given; a request it refuses throws.
  std::optional<account_service::OpenVpnClientCertificate> IssueOpenVpnCertificate(
      const std::string& csr_pem, const std::string& device_id) override;

  // The server (running, outliving this) whose profiles are handed out.
  void UseOpenVpnServer(ovpn::testing::OpenVpnTestServer& server) { openvpn_server_ = &server; }
  // The WireGuard endpoint handed out instead of the peer's (a name nothing resolves, say).
  void OverrideWireGuardEndpoint(std::string endpoint) {
    wireguard_endpoint_ = std::move(endpoint);
  }

 private:
  wireguard::testing::ServerPeer& peer_;
  std::string server_public_key_;
  account_service::SyntheticProvisioner synthetic_;
  ovpn::testing::OpenVpnTestServer* openvpn_server_ = nullptr;
  std::optional<std::string> wireguard_endpoint_;
  int client_keys_made_ = 0;
};

}  // namespace kivovpn::app::driver::testing
