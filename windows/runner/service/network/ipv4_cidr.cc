/*
 * Splits an "address/length" text at its single slash, checks both halves and turns the length
 * into a dotted netmask. The outputs are written only after the last check.
 */
#include "windows/runner/service/network/ipv4_cidr.h"

#include <array>
#include <cstdint>

#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::network {
namespace {

constexpr size_t kMaxIpv4Text = 15;

using platform::IsDigit;

}  // namespace

bool ParseIpv4Cidr(std::string_view text, std::string& address, std::string& netmask) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size() ||
      text.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view host = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);
  std::array<uint8_t, 4> bytes{};
  if (host.size() > kMaxIpv4Text || host.find('\0') != std::string_view::npos ||
      !platform::ParseIpv4Address(host, bytes)) {
    return false;
  }
  // A leading zero passes, so "/08" reads as 8; signs and blanks do not.
  if (length.size() > 2 || !IsDigit(length[0]) || (length.size() == 2 && !IsDigit(length[1]))) {
    return false;
  }
  const uint32_t bits = length.size() == 1 ? uint32_t(length[0] - '0')
                                           : uint32_t(length[0] - '0') * 10 + (length[1] - '0');
  if (bits > 32) return false;
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24 shifts
  // by 8 and gives 255.255.255.0.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  address = std::string(host);
  netmask = platform::FormatIpv4Address({uint8_t(mask >> 24), uint8_t(mask >> 16),
                                         uint8_t(mask >> 8), uint8_t(mask)});
  return true;
}

}  // namespace kivovpn::network
