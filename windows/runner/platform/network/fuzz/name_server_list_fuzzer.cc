// Fuzzes the reader of stored "NameServer" lists over untrusted value bytes, and checks that every
// list it accepts is read back the same from the text the store would write for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/ip_address_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::span<const uint8_t> bytes(data, size);
  for (const IpFamily family : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    std::vector<IpAddress> servers;
    if (!ParseNameServerList(bytes, family, servers)) continue;
    std::string text;
    for (const auto& server : servers) text += FormatIpAddress(server) + ",";
    std::vector<IpAddress> again;
    const std::span<const uint8_t> written(reinterpret_cast<const uint8_t*>(text.data()),
                                           text.size());
    if (!ParseNameServerList(written, family, again) || again != servers) std::abort();
  }
  return 0;
}
