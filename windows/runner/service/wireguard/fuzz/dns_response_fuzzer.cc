// Fuzzes the DNS reply reader: any bytes as a reply to a fixed query, for both record types and
// both address scopes, and as a name at any offset.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/wireguard/dns_query.h"
#include "windows/runner/service/wireguard/dns_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::wireguard;
  const std::span<const uint8_t> message(data, size);
  // The id of the seeds' replies, so that the fuzzer starts past the header checks.
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  for (const uint16_t type : {kDnsTypeA, kDnsTypeAaaa}) {
    for (const auto scope : {DnsAddressScope::kPublicOnly, DnsAddressScope::kAnyUnicast}) {
      std::vector<kivovpn::platform::IpAddress> answers;
      std::string target;
      ParseDnsResponse(message, id, type, "api.example.net", scope, answers, target);
      if (answers.size() > kMaxResolvedAddresses) __builtin_trap();
    }
  }
  for (size_t start = 0; start < size && start < 64; ++start) {
    size_t offset = start;
    std::string name;
    if (ReadDnsName(message, offset, name) && (offset > size || name.size() > 253)) {
      __builtin_trap();
    }
  }
  return 0;
}
