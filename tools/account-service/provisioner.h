// What the local account service hands out for a tunnel: the seam where a demo puts real WireGuard
// peers and an OpenVPN server, while tests keep the made-up values of SyntheticProvisioner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivovpn::account_service {

struct WireGuardPeerRequest {
  std::string device_id;
  std::string location_id;
  std::string public_key;
  uint32_t device_number = 0;  // unique per service run, from 1
  bool ipv6 = false;
};

struct WireGuardPeerGrant {
  std::string endpoint;  // "address:port"
  std::string server_public_key;
  std::string address;                  // IPv4 host CIDR
  std::optional<std::string> address6;  // IPv6 host CIDR in fc00::/7, when IPv6 was granted
  std::vector<std::string> dns;
};

struct OpenVpnServer {
  std::string endpoint;  // IPv4 address
  std::string server_name;
  std::vector<std::string> ciphers;
  std::vector<std::string> dns;
  std::string address;                  // the device's IPv4 host CIDR in the tunnel
  std::optional<std::string> address6;  // its IPv6 host CIDR in fc00::/7, when IPv6 was granted
  std::string ca_certificate_pem;       // the server's authority, when the profile signer is not it
  std::string tls_crypt_v2_client_key_pem;
};

// A client certificate from the OpenVPN server's own authority, and the address that server
// pushes to whoever presents it.
struct OpenVpnClientCertificate {
  std::string certificate_pem;
  std::string not_after;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string address;    // the device's IPv4 CIDR in the tunnel
};

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // Called under the service's state lock: quick, and never back into the service.
  virtual WireGuardPeerGrant AddWireGuardPeer(const WireGuardPeerRequest& request) = 0;
  virtual void RemoveWireGuardPeer(const std::string& device_id) = 0;
  virtual OpenVpnServer OpenVpnServerFor(const std::string& location_id, uint32_t device_number,
                                         bool ipv6) = 0;
  // The certificate for a profile request when a real server signs it; none leaves the signing to
  // the service's own profile authority. Nothing signed (a bad request) throws.
  virtual std::optional<OpenVpnClientCertificate> IssueOpenVpnCertificate(
      const std::string& /*csr_pem*/, const std::string& /*device_id*/) {
    return std::nullopt;
  }
};

// Addresses in 10.64.0.0/16 and fd64::/64, endpoints on the loopback address: nothing a test
// reads from it leads off this machine.
class SyntheticProvisioner : public Provisioner {
 public:
  WireGuardPeerGrant AddWireGuardPeer(const WireGuardPeerRequest& request) override;
  void RemoveWireGuardPeer(const std::string& device_id) override;
  OpenVpnServer OpenVpnServerFor(const std::string& location_id, uint32_t device_number,
                                 bool ipv6) override;
};

}  // namespace kivovpn::account_service
