// Fuzzes the check of a requested tunnel address ("10.8.0.2/24"): an accepted text is the address
// it gives, a '/' and the length its netmask stands for; a refused one leaves the outputs as they
// were.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/ipv4_cidr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string address = "untouched";
  std::string netmask = "untouched";
  if (!kivovpn::network::ParseIpv4Cidr(text, address, netmask)) {
    if (address != "untouched" || netmask != "untouched") std::abort();
    return 0;
  }
  std::array<uint8_t, 4> mask{};
  if (!kivovpn::platform::ParseIpv4Address(netmask, mask)) std::abort();
  const uint32_t bits = uint32_t{mask[0]} << 24 | uint32_t{mask[1]} << 16 | uint32_t{mask[2]} << 8 |
                        mask[3];
  const int ones = std::countl_one(bits);
  if (std::popcount(bits) != ones) std::abort();  // leading ones only
  if (text != address + "/" + std::to_string(ones) &&
      text != address + "/0" + std::to_string(ones)) {
    std::abort();
  }
  return 0;
}
