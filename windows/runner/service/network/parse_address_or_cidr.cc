/*
 * Splits a text at its first "/" and reads the address before it and, on request, the decimal
 * prefix length after it. Malformed input gives nullopt, never a partial result.
 */
#include "windows/runner/service/network/parse_address_or_cidr.h"

#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::network {
namespace {

constexpr size_t kMaxText = 128;
constexpr uint32_t kMaxPrefix = 128;
constexpr uint32_t kMaxIpv4Prefix = 32;

}  // namespace

std::optional<ParsedAddress> ParseAddressOrCidr(std::string_view text, bool with_prefix) {
  if (text.empty() || text.size() > kMaxText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const size_t slash = text.find('/');
  const auto address = platform::ParseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  ParsedAddress parsed{*address, 0};
  if (!with_prefix) return parsed;
  if (slash == std::string_view::npos || slash + 1 == text.size()) return std::nullopt;
  uint32_t length = 0;
  for (const char c : text.substr(slash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow: "999" stops at its third
    // digit. Leading zeros pass, so "024" is 24.
    if (length > kMaxPrefix) return std::nullopt;
  }
  // The loop allows up to 128 for both families; this turns down an IPv4 "/33".
  const uint32_t limit = address->family == platform::IpFamily::kIpv4 ? kMaxIpv4Prefix : kMaxPrefix;
  if (length > limit) return std::nullopt;
  parsed.prefix_length = length;
  return parsed;
}

}  // namespace kivovpn::network
