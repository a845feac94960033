/*
 * Turns the arguments of a connect call into a request and decides whether its content is
 * acceptable. ParseWireGuardConnectRequest checks only that values are present and of the right
 * type; ValidateConnectRequest then judges their content, together with the private key, which the
 * arguments do not carry. ParseEndpoint serves both this validation and the connect that needs the
 * host and port, so both follow one rule. Functions with an output parameter for the parsed value
 * write it only on success.
 */
#include "windows/runner/service/wireguard/wireguard_connect_request.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "windows/runner/common/account_service/host_name.h"
#include "windows/runner/common/wireguard_identity/wireguard_key.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/connect_request_limits.h"

namespace kivovpn::wireguard {
namespace {

constexpr size_t kMaxEndpointLength = 261;
constexpr size_t kMaxPortDigits = 5;
constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kMaxIpv4PrefixLength = 32;
constexpr size_t kMaxIpv4PartDigits = 3;
constexpr uint32_t kMaxIpv4PartValue = 255;
constexpr size_t kMaxUlaAddressLength = 64;
constexpr size_t kMaxDnsServerLength = 64;
constexpr size_t kMaxAllowedIps = 16;
constexpr size_t kMaxAllowedIpLength = 96;
constexpr size_t kMaxAddresses = 2;

using platform::IsDigit;

// The decimal value of a run of digits, or nothing when the run is empty, holds another character
// or goes past `max` (checked as it grows, so no length of leading zeros overflows it).
std::optional<uint32_t> DecimalAtMost(std::string_view digits, uint32_t max) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    // The value is at most `max` before each step. For ports that is 65535, so the largest result
    // is 655359, far below the 32-bit limit, and the next line refuses it.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// Port 0 and an empty port are refused. The length limit also refuses padded forms such as
// "000080".
bool IsValidPort(std::string_view port) {
  if (port.size() > kMaxPortDigits) return false;
  const std::optional<uint32_t> value = DecimalAtMost(port, kMaxPort);
  return value && *value != 0;
}

// Gives nothing for text that is no address. Comparing that empty result with a family is false,
// so callers need no separate test.
std::optional<platform::IpFamily> LiteralFamily(std::string_view text) {
  const std::optional<platform::IpAddress> address = platform::ParseIpAddress(text);
  if (!address) return std::nullopt;
  return address->family;
}

bool IsOnlyDigitsAndDots(std::string_view text) {
  for (const char c : text) {
    if (!IsDigit(c) && c != '.') return false;
  }
  return true;
}

// The dotted part of the tunnel address is checked as text: the file and the tunnel take it as
// written, so only the one plain spelling of each address is let through.
bool IsPlainDottedIpv4(std::string_view text) {
  // The first three parts must end in a dot and the fourth takes all that is left. In "1.2.3.4.5"
  // the fourth part is "4.5", which fails as a number because of its dot.
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    const std::string_view digits = part < 3 ? text.substr(0, dot) : text;
    if (part < 3 && dot == std::string_view::npos) return false;
    if (digits.size() > kMaxIpv4PartDigits) return false;
    if (digits.size() > 1 && digits.front() == '0') return false;
    if (!DecimalAtMost(digits, kMaxIpv4PartValue)) return false;
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return true;
}

// Letters end at F: the digits of an IPv6 address pass, but spaces, commas and line breaks do not,
// so an entry cannot spread over more than one item or line.
bool IsAllowedIpCharacter(char c) {
  return IsDigit(c) || c == '.' || c == '/' || c == ':' || (c >= 'A' && c <= 'F') ||
         (c >= 'a' && c <= 'f');
}

bool IsValidDnsServer(std::string_view server) {
  return !server.empty() && server.size() <= kMaxDnsServerLength &&
         LiteralFamily(server).has_value();
}

bool IsValidAllowedIp(std::string_view allowed_ip) {
  if (allowed_ip.empty() || allowed_ip.size() > kMaxAllowedIpLength) return false;
  for (const char c : allowed_ip) {
    if (!IsAllowedIpCharacter(c)) return false;
  }
  return true;
}

template <typename Check>
bool AllPass(const std::vector<std::string>& items, Check check) {
  for (const std::string& item : items) {
    if (!check(item)) return false;
  }
  return true;
}

bool ReadString(const codec::TypedValueMap& arguments, std::string_view key, std::string& out) {
  const codec::TypedValue* value = codec::Find(arguments, key);
  const std::string* text = value != nullptr ? value->AsString() : nullptr;
  if (text == nullptr) return false;
  out = *text;
  return true;
}

// A missing key or a value that is no boolean counts as on, so a protection is off only when the
// caller says false outright.
bool ReadSwitch(const codec::TypedValueMap& arguments, std::string_view key) {
  const codec::TypedValue* value = codec::Find(arguments, key);
  const std::optional<bool> on = value != nullptr ? value->AsBool() : std::nullopt;
  return on.value_or(true);
}

}  // namespace

bool ReadStringList(const codec::TypedValueMap& arguments, std::string_view key,
                    std::vector<std::string>& out) {
  const codec::TypedValue* value = codec::Find(arguments, key);
  const codec::TypedValueList* list = value != nullptr ? value->AsList() : nullptr;
  if (list == nullptr) return false;
  // Collected in a local list first, so one item that is no string fails the call without leaving
  // half a list in the output.
  std::vector<std::string> items;
  items.reserve(list->size());
  for (const codec::TypedValue& item : *list) {
    const std::string* text = item.AsString();
    if (text == nullptr) return false;
    items.push_back(*text);
  }
  out = std::move(items);
  return true;
}

protection::NetworkProtectionSettings ParseProtectionSettings(
    const codec::TypedValueMap& arguments) {
  protection::NetworkProtectionSettings settings;
  settings.kill_switch = ReadSwitch(arguments, "killSwitch");
  settings.dns_protection = ReadSwitch(arguments, "dnsProtection");
  settings.web_rtc_protection = ReadSwitch(arguments, "webRtcProtection");
  return settings;
}

bool ParseWireGuardConnectRequest(const codec::TypedValue& arguments,
                                  WireGuardConnectRequest& out) {
  const codec::TypedValueMap* map = arguments.AsMap();
  if (map == nullptr) return false;
  WireGuardConnectRequest request;
  if (!ReadString(*map, "address", request.address) ||
      !ReadString(*map, "serverPublicKey", request.server_public_key) ||
      !ReadString(*map, "endpoint", request.endpoint) || !ReadStringList(*map, "dns", request.dns) ||
      !ReadStringList(*map, "allowedIps", request.allowed_ips)) {
    return false;
  }
  // A caller may leave the list out, and the single address then stands for it. A list that is
  // present but malformed is an error and does not fall back to that address.
  if (codec::Find(*map, "addresses") == nullptr) {
    request.addresses = {request.address};
  } else if (!ReadStringList(*map, "addresses", request.addresses)) {
    return false;
  }
  request.settings = ParseProtectionSettings(*map);
  out = std::move(request);
  return true;
}

// Accepts "[IPv6]:port", "IPv4:port" and "name:port". The literal flags tell the connect whether a
// name lookup is needed at all.
bool ParseEndpoint(std::string_view text, EndpointParts& out) {
  if (text.empty() || text.size() > kMaxEndpointLength) return false;
  EndpointParts parts;
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    // The bracket must be followed by a colon, and the length is tested before that character is
    // read: "[2001:db8::1]" alone fails here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    // In "[2001:db8::1]:51820" the closing bracket is at index 12, so the host is the 11
    // characters from index 1 and the port starts at index 14.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty() || LiteralFamily(host) != platform::IpFamily::kIpv6) return false;
    parts.ip_literal = true;
    parts.ipv6_literal = true;
  } else {
    const size_t colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told
    // apart.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty() || host.find('\0') != std::string_view::npos) return false;
    // With a single colon the host cannot be an IPv6 literal; those come in brackets.
    parts.ip_literal = LiteralFamily(host) == platform::IpFamily::kIpv4;
  }
  if (!IsValidPort(port)) return false;
  // A literal is kept as written. For a name, IsValidHostName fills the host, and the test for
  // digits and dots runs on that form.
  if (parts.ip_literal) {
    parts.host = host;
  } else {
    // A name of digits and dots only would be an address mistyped, never a server's name.
    if (!IsValidHostName(host, parts.host) || IsOnlyDigitsAndDots(parts.host)) return false;
  }
  parts.port = port;
  out = std::move(parts);
  return true;
}

bool IsValidIpv4Cidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return IsPlainDottedIpv4(text.substr(0, slash)) &&
         DecimalAtMost(text.substr(slash + 1), kMaxIpv4PrefixLength).has_value();
}

bool IsUlaHostAddress(std::string_view text) {
  if (!text.ends_with(network::kIpv6HostPrefix)) return false;
  const std::string_view address_text =
      text.substr(0, text.size() - network::kIpv6HostPrefix.size());
  if (address_text.empty() || address_text.size() > kMaxUlaAddressLength) return false;
  const std::optional<platform::IpAddress> address = platform::ParseIpAddress(address_text);
  // The mask drops the lowest bit of the first byte, so both fc and fd pass, which is the unique
  // local range fc00::/7: 0xfd & 0xfe is 0xfc. A link-local address starts with 0xfe, stays 0xfe
  // and is refused.
  return address && address->family == platform::IpFamily::kIpv6 &&
         (address->bytes[0] & 0xfe) == 0xfc;
}

// Checks each field by itself first, then how the address list and the allowed IPs fit together.
// ConnectWireGuard calls it before any protection, service or file is touched.
bool ValidateConnectRequest(const WireGuardConnectRequest& request, std::string_view private_key) {
  if (!IsValidWireGuardKey(private_key) || !IsValidWireGuardKey(request.server_public_key)) {
    return false;
  }
  if (!IsValidIpv4Cidr(request.address)) return false;
  EndpointParts endpoint;
  if (!ParseEndpoint(request.endpoint, endpoint)) return false;
  // At least one DNS server is required, which the connect also relies on when it nudges the
  // handshake through that list.
  if (request.dns.empty() || request.dns.size() > network::kMaxConnectDnsServers) return false;
  if (request.allowed_ips.empty() || request.allowed_ips.size() > kMaxAllowedIps) return false;
  if (request.addresses.empty() || request.addresses.size() > kMaxAddresses) return false;
  // The single address and the head of the list must be the same text, so code that reads either
  // one works with the same IPv4 address.
  if (request.addresses.front() != request.address) return false;
  if (!AllPass(request.dns, IsValidDnsServer) || !AllPass(request.allowed_ips, IsValidAllowedIp)) {
    return false;
  }
  // Both texts and their order must match exactly, IPv4 first; the same pair the other way round
  // does not count.
  const bool both_default_routes = request.allowed_ips.size() == 2 &&
                                   request.allowed_ips[0] == network::kDefaultRouteIpv4 &&
                                   request.allowed_ips[1] == network::kDefaultRouteIpv6;
  if (request.addresses.size() == 2) {
    // A second address is accepted only as a unique local IPv6 one, and only together with both
    // default routes.
    return IsUlaHostAddress(request.addresses[1]) && both_default_routes;
  }
  // The dual-stack shape of allowed IPs needs the IPv6 address that only a second address gives.
  return !(request.allowed_ips.size() == 2 && request.allowed_ips[1] == network::kDefaultRouteIpv6);
}

}  // namespace kivovpn::wireguard
