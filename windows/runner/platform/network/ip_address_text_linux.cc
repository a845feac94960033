/*
 * Converts between address text and IpAddress through inet_pton and inet_ntop, with the IPv4-only
 * pair built on the general pair so both follow the same rules.
 */
#include "windows/runner/platform/network/ip_address_text.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace kivovpn::platform {
namespace {

// Longer than any address text, so a longer input is refused before it is copied.
constexpr size_t kMaxAddressText = INET6_ADDRSTRLEN;

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.empty() || text.size() >= kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // At most 45 characters reach this zeroed 46-byte array, so a terminator always remains.
  std::array<char, kMaxAddressText> terminated{};
  std::memcpy(terminated.data(), text.data(), text.size());
  IpAddress address;
  if (::inet_pton(AF_INET, terminated.data(), address.bytes.data()) == 1) return address;
  address.family = IpFamily::kIpv6;
  // Success overwrites all 16 bytes, leaving nothing from the IPv4 attempt.
  if (::inet_pton(AF_INET6, terminated.data(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string FormatIpAddress(const IpAddress& address) {
  std::array<char, kMaxAddressText> text{};
  const int family = address.family == IpFamily::kIpv4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, address.bytes.data(), text.data(), text.size()) == nullptr) return {};
  return text.data();
}

bool ParseIpv4Address(std::string_view text, std::array<uint8_t, 4>& address) {
  const std::optional<IpAddress> parsed = ParseIpAddress(text);
  // Valid IPv6 text also fails here, and `address` stays untouched.
  if (!parsed || parsed->family != IpFamily::kIpv4) return false;
  std::memcpy(address.data(), parsed->bytes.data(), address.size());
  return true;
}

std::string FormatIpv4Address(const std::array<uint8_t, 4>& address) {
  // The default family is already kIpv4.
  IpAddress ipv4;
  std::memcpy(ipv4.bytes.data(), address.data(), address.size());
  return FormatIpAddress(ipv4);
}

}  // namespace kivovpn::platform
