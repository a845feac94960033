// Fuzzes the canonical form of "address/length" texts that come from a server's pushed settings:
// an accepted text gives a length within its family's range and an address that reads back as
// itself, and a refused one leaves the outputs untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "windows/runner/service/network/canonical_prefix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kivovpn::network::CanonicalizePrefix;
  using kivovpn::platform::IpFamily;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const IpFamily family : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    std::string address = "untouched";
    uint32_t length = 999;
    if (!CanonicalizePrefix(text, family, address, length)) {
      if (address != "untouched" || length != 999) std::abort();
      continue;
    }
    if (length > kivovpn::network::MaxPrefixLength(family)) std::abort();
    std::string again;
    uint32_t again_length = 0;
    const std::string canonical = address + "/" + std::to_string(length);
    if (!CanonicalizePrefix(canonical, family, again, again_length) || again != address ||
        again_length != length) {
      std::abort();
    }
  }
  return 0;
}
