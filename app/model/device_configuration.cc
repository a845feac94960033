// The reader of the WireGuard device registration's reply.
#include "app/model/models.h"
#include "app/model/reply_fields.h"
#include "app/model/tunnel_ip_configuration.h"
#include "app/runtime/failure.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::app {
namespace {

constexpr size_t kMaxDnsServers = 8;

// An IPv4 or IPv6 address; no zone suffix, which would name an interface of this computer.
bool IsDnsServer(std::string_view text) {
  return !ContainsNul(text) && text.find('%') == std::string_view::npos &&
         platform::ParseIpAddress(text).has_value();
}

}  // namespace

// The list wins when it has entries; the single `address` stands in for an empty one, so the
// result holds at least one element.
std::vector<std::string> DeviceConfiguration::EffectiveAddresses() const {
  return addresses.empty() ? std::vector<std::string>{address} : addresses;
}

// Every field goes into a local value first, so a throw at any step leaves the caller with no
// half-read configuration.
DeviceConfiguration DeviceConfiguration::FromJson(const Json& object) {
  DeviceConfiguration configuration;
  configuration.device_id = RequiredText(object, "device_id");
  configuration.address = RequiredText(object, "address");
  configuration.server_public_key = RequiredText(object, "server_public_key");
  configuration.endpoint = RequiredText(object, "endpoint");

  configuration.dns = NetworkStringList(FindMember(object, "dns"));
  // One bad entry refuses the whole reply: no server is dropped to keep the others, and a list of
  // nine is not cut down to eight.
  if (configuration.dns.empty() || configuration.dns.size() > kMaxDnsServers ||
      !std::all_of(configuration.dns.begin(), configuration.dns.end(), IsDnsServer)) {
    throw FormatError("Configuration réseau invalide.");
  }
  // Needs `address` to be read already. Its three results are taken together, so the addresses and
  // their families come from the same parse.
  TunnelIpConfiguration tunnel = ParseTunnelIpConfiguration(
      object, configuration.address, NetworkStringList(FindMember(object, "allowed_ips")));
  configuration.addresses = std::move(tunnel.addresses);
  configuration.allowed_ips = std::move(tunnel.allowed_ips);
  configuration.ip_families = std::move(tunnel.ip_families);
  return configuration;
}

}  // namespace kivovpn::app
