/*
 * Parses and normalizes prefixes for one address family at a time. CanonicalizePrefix splits the
 * text at the first slash, reads the length digit by digit and writes its outputs only after the
 * address has parsed too. ClearHostBits works on an already parsed prefix and masks it byte by
 * byte.
 */
#include "windows/runner/service/network/canonical_prefix.h"

#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::network {

std::optional<platform::IpAddress> ParseAddressInFamily(std::string_view text,
                                                        platform::IpFamily family) {
  auto address = platform::ParseIpAddress(text);
  if (!address || address->family != family) return std::nullopt;
  return address;
}

uint8_t MaxPrefixLength(platform::IpFamily family) {
  return family == platform::IpFamily::kIpv6 ? 128 : 32;
}

bool CanonicalizePrefix(std::string_view text, platform::IpFamily family, std::string& address,
                        uint32_t& prefix_length) {
  if (text.find('\0') != std::string_view::npos) return false;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty()) return false;
  const uint32_t maximum = MaxPrefixLength(family);
  uint32_t length = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    // Leading zeros are accepted: "024" goes 0, 2, 24. A second slash in the text ends up among
    // the digits and fails the test above.
    length = length * 10 + static_cast<uint32_t>(c - '0');
    if (length > maximum) return false;  // checked at every digit, so it never overflows
  }
  const auto parsed = ParseAddressInFamily(text.substr(0, slash), family);
  if (!parsed) return false;
  address = platform::FormatIpAddress(*parsed);
  prefix_length = length;
  return true;
}

platform::IpPrefix ClearHostBits(const platform::IpPrefix& prefix) {
  platform::IpPrefix masked = prefix;
  const size_t bytes = prefix.address.family == platform::IpFamily::kIpv6 ? 16 : 4;
  for (size_t i = 0; i < bytes; ++i) {
    const size_t first_bit = i * 8;
    // For an IPv4 /20, bytes 0 and 1 lie wholly inside the prefix and stay. Byte 2 keeps 20 - 16 =
    // 4 bits, and 0xFF00 >> 4 cut to a byte is the mask 0xF0. Byte 3 keeps 0 bits and gets mask 0.
    if (first_bit + 8 <= prefix.length) continue;
    const size_t kept = prefix.length > first_bit ? prefix.length - first_bit : 0;
    masked.address.bytes[i] &= static_cast<uint8_t>(0xFF00u >> kept);
  }
  return masked;
}

}  // namespace kivovpn::network
