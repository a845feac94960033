#include "app/testing/driver/testing/lab_provisioner.h"

#include <stdexcept>

#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/wireguard/testing/lab_connect_request.h"

namespace kivovpn::app::driver::testing {

account_service::WireGuardPeerGrant LabProvisioner::AddWireGuardPeer(
    const account_service::WireGuardPeerRequest& request) {
  const std::string address = std::string(wireguard::testing::kClientTunnelAddress) + "/32";
  std::string reason;
  if (!peer_.AddPeer(request.public_key, address, reason)) {
    throw std::runtime_error("the lab's peer refused the device: " + reason);
  }
  return {.endpoint = wireguard::testing::PeerEndpoint(),
          .server_public_key = server_public_key_,
          .address = address,
          .address6 = std::nullopt,
          .dns = {kLabDnsServer}};
}

void LabProvisioner::RemoveWireGuardPeer(const std::string&) {}

account_service::OpenVpnServer LabProvisioner::OpenVpnServerFor(const std::string& location_id,
                                                                uint32_t device_number, bool ipv6) {
  return synthetic_.OpenVpnServerFor(location_id, device_number, ipv6);
}

}  // namespace kivovpn::app::driver::testing
