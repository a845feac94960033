/*
 * Checks the addressing in a device reply and turns it into one of a few accepted configurations.
 * ParseTunnelIpConfiguration tests the primary address first, then falls back to IPv4 alone when
 * the reply has neither list, or reads the lists through NetworkStringList and compares them with
 * fixed shapes. The CIDR predicates share SplitCidr and answer false on bad text, while the list
 * reader and the parser throw FormatError, so a caller gets a complete configuration or none.
 */
#include "app/model/tunnel_ip_configuration.h"

#include <optional>

#include "app/model/reply_fields.h"
#include "app/runtime/failure.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::app {
namespace {

constexpr const char* kInvalidNetwork = "Configuration réseau invalide.";

struct CidrText {
  std::string_view address;
  std::string_view prefix;
};

// Both halves are views into `text` and may be empty: "/24" yields an empty address, which the
// callers have to reject.
std::optional<CidrText> SplitCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return CidrText{text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

bool IsIpv4Cidr(std::string_view text) {
  const std::optional<CidrText> cidr = SplitCidr(text);
  // Two characters at most keep the number at 99 or below, so the loop cannot overflow; "08"
  // passes as 8, "032" does not.
  if (!cidr || cidr->prefix.empty() || cidr->prefix.size() > 2) return false;
  int prefix = 0;
  for (const char c : cidr->prefix) {
    if (!platform::IsDigit(c)) return false;
    prefix = prefix * 10 + (c - '0');
  }
  std::array<uint8_t, 4> address{};
  return prefix <= 32 && platform::ParseIpv4Address(cidr->address, address);
}

bool IsUlaIpv6HostCidr(std::string_view text) {
  const std::optional<CidrText> cidr = SplitCidr(text);
  if (!cidr || cidr->prefix != "128") return false;
  const std::optional<platform::IpAddress> address = platform::ParseIpAddress(cidr->address);
  // The mask drops the lowest bit, so a first byte of 0xFC or 0xFD passes, while 0xFE stays 0xFE
  // and fails.
  return address && address->family == platform::IpFamily::kIpv6 &&
         (address->bytes[0] & 0xFE) == 0xFC;
}

std::vector<std::string> NetworkStringList(const Json* value) {
  if (value == nullptr || !value->is_array()) throw FormatError(kInvalidNetwork);
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const Json& element : *value) {
    if (!element.is_string()) throw FormatError(kInvalidNetwork);
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

TunnelIpConfiguration ParseTunnelIpConfiguration(const Json& object,
                                                 std::string_view primary_address,
                                                 std::vector<std::string> allowed_ips) {
  if (!IsIpv4Cidr(primary_address)) throw FormatError(kInvalidNetwork);
  const Json* addresses_value = FindMember(object, "addresses");
  const Json* families_value = FindMember(object, "ip_families");
  // With neither list present the caller's allowed IPs go through unchanged, without the
  // comparison made below.
  if (addresses_value == nullptr && families_value == nullptr) {
    return {{std::string(primary_address)}, std::move(allowed_ips), {IpFamily::kIpv4}};
  }
  if (addresses_value == nullptr || families_value == nullptr) throw FormatError(kInvalidNetwork);

  std::vector<std::string> addresses = NetworkStringList(addresses_value);
  const std::vector<std::string> families = NetworkStringList(families_value);
  // When the reply has no "allowed_ips", the caller's list stays and must itself match a shape
  // below.
  if (const Json* allowed_value = FindMember(object, "allowed_ips")) {
    allowed_ips = NetworkStringList(allowed_value);
  }
  using Texts = std::vector<std::string>;
  // Lists compare by order and exact text, so {"ipv6", "ipv4"} matches neither shape.
  const bool ipv4_only = families == Texts{"ipv4"} &&
                         addresses == Texts{std::string(primary_address)} &&
                         allowed_ips == Texts{"0.0.0.0/0"};
  if (ipv4_only) return {std::move(addresses), std::move(allowed_ips), {IpFamily::kIpv4}};
  const bool dual_stack = families == Texts{"ipv4", "ipv6"} && addresses.size() == 2 &&
                          addresses[0] == primary_address && IsUlaIpv6HostCidr(addresses[1]) &&
                          allowed_ips == Texts{"0.0.0.0/0", "::/0"};
  if (dual_stack) {
    return {std::move(addresses), std::move(allowed_ips), {IpFamily::kIpv4, IpFamily::kIpv6}};
  }
  throw FormatError(kInvalidNetwork);
}

}  // namespace kivovpn::app
