// What the local account service grants on the lab's road: the registered device's key let into
// the wireguard-go peer of the lab's server namespace, and the peer's endpoint and addresses.
#pragma once

#include <string>

#include "tools/account-service/provisioner.h"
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
  // No OpenVPN server runs in the lab: the made-up one, which no test here connects to.
  account_service::OpenVpnServer OpenVpnServerFor(const std::string& location_id,
                                                  uint32_t device_number, bool ipv6) override;

 private:
  wireguard::testing::ServerPeer& peer_;
  std::string server_public_key_;
  account_service::SyntheticProvisioner synthetic_;
};

}  // namespace kivovpn::app::driver::testing
