// Fuzzes the endpoint and address checks of the connect request over untrusted text: an accepted
// endpoint must read back to the same parts when written out again, and an accepted tunnel
// address and a unique-local address must be ones the address parser takes as IPv4 and IPv6.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/wireguard/wireguard_connect_request.h"

namespace {

using namespace kivovpn;

void CheckEndpointRoundTrip(std::string_view text) {
  wireguard::EndpointParts parts;
  if (!wireguard::ParseEndpoint(text, parts)) return;
  if (parts.host.empty() || parts.port.empty() || (parts.ipv6_literal && !parts.ip_literal)) {
    std::abort();
  }
  const std::string rebuilt = parts.ipv6_literal ? "[" + parts.host + "]:" + parts.port
                                                 : parts.host + ":" + parts.port;
  wireguard::EndpointParts again;
  if (!wireguard::ParseEndpoint(rebuilt, again) || again != parts) std::abort();
}

bool AddressBeforeSlashIs(std::string_view text, platform::IpFamily family) {
  const std::optional<platform::IpAddress> address =
      platform::ParseIpAddress(text.substr(0, text.find('/')));
  return address && address->family == family;
}

void CheckIpv4Cidr(std::string_view text) {
  if (!wireguard::IsValidIpv4Cidr(text)) return;
  if (!AddressBeforeSlashIs(text, platform::IpFamily::kIpv4)) std::abort();
}

void CheckUlaHostAddress(std::string_view text) {
  if (!wireguard::IsUlaHostAddress(text)) return;
  if (!text.ends_with("/128") || !AddressBeforeSlashIs(text, platform::IpFamily::kIpv6)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckEndpointRoundTrip(text);
  CheckIpv4Cidr(text);
  CheckUlaHostAddress(text);
  return 0;
}
