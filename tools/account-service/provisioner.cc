#include "tools/account-service/provisioner.h"

namespace kivovpn::account_service {
namespace {

std::string HostIpv4(const char* prefix, uint32_t number) {
  return prefix + std::to_string((number >> 8) & 0xFF) + "." + std::to_string(number & 0xFF) +
         "/32";
}

std::string HostIpv6(const char* prefix, uint32_t number) {
  return prefix + std::to_string(number) + "/128";
}

}  // namespace

WireGuardPeerGrant SyntheticProvisioner::AddWireGuardPeer(const WireGuardPeerRequest& request) {
  WireGuardPeerGrant grant;
  grant.endpoint = "127.0.0.1:51820";
  // A fixed, well-formed key: these peers never carry traffic.
  grant.server_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  grant.address = HostIpv4("10.64.", request.device_number);
  if (request.ipv6) grant.address6 = HostIpv6("fd64::", request.device_number);
  grant.dns = {"10.64.255.1"};
  return grant;
}

void SyntheticProvisioner::RemoveWireGuardPeer(const std::string&) {}

OpenVpnServer SyntheticProvisioner::OpenVpnServerFor(const std::string& location_id,
                                                     uint32_t device_number, bool ipv6) {
  OpenVpnServer server;
  server.address = HostIpv4("10.65.", device_number);
  if (ipv6) server.address6 = HostIpv6("fd65::", device_number);
  server.endpoint = "127.0.0.1";
  server.server_name = "openvpn-" + location_id;
  server.ciphers = {"AES-256-GCM", "CHACHA20-POLY1305"};
  server.dns = {"10.64.255.1"};
  server.tls_crypt_v2_client_key_pem =
      "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n"
      "c3ludGhldGljIGNsaWVudCBrZXkgZm9yIHRoZSBsb2NhbCBhY2NvdW50IHNlcnZpY2U=\n"
      "-----END OpenVPN tls-crypt-v2 client key-----\n";
  return server;
}

}  // namespace kivovpn::account_service
