// A WireGuard connect as the application asks for it: the tunnel's addresses and DNS servers, the
// server's key and endpoint, the allowed IPs and the protection settings; read from the call's
// arguments and checked before anything is resolved or written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/service/protection/network_protection_types.h"

namespace kivovpn::wireguard {

struct WireGuardConnectRequest {
  std::string address;                 // the tunnel's IPv4 address with its prefix length
  std::vector<std::string> addresses;  // the interface addresses (at least `address`)
  std::vector<std::string> dns;
  std::string server_public_key;
  std::string endpoint;  // host:port, an IPv6 host in square brackets
  std::vector<std::string> allowed_ips;
  protection::NetworkProtectionSettings settings;
};

// The endpoint split into host and port. A host name is kept in its normalised form (lower case,
// no trailing dot); the port keeps its digits as received.
struct EndpointParts {
  std::string host;
  std::string port;
  bool ip_literal = false;
  bool ipv6_literal = false;
  bool operator==(const EndpointParts&) const = default;
};

// True when `key` holds a list whose items are all strings; `out` then gets them (and is left
// alone otherwise).
bool ReadStringList(const codec::TypedValueMap& arguments, std::string_view key,
                    std::vector<std::string>& out);

// Each of killSwitch, dnsProtection and webRtcProtection is its boolean when it holds one, else
// true: a missing or malformed switch never weakens the protection.
protection::NetworkProtectionSettings ParseProtectionSettings(
    const codec::TypedValueMap& arguments);

// The connect's arguments (a map) read into `out`; false, with `out` left alone, when any key is
// missing or of the wrong kind. An absent `addresses` is the one-element list of `address`.
bool ParseWireGuardConnectRequest(const codec::TypedValue& arguments,
                                  WireGuardConnectRequest& out);

// "host:port", or "[ipv6]:port"; the port 1 to 65535 in at most 5 digits. A host that is not an
// IP literal must be a valid host name and not only digits and dots. `out` is set only on success.
bool ParseEndpoint(std::string_view text, EndpointParts& out);

// Dotted IPv4 (parts of 1 to 3 digits, no leading zero, at most 255), "/" and a prefix up to 32.
bool IsValidIpv4Cidr(std::string_view text);

// A unique-local IPv6 address (fc00::/7) of at most 64 characters followed by exactly "/128".
bool IsUlaHostAddress(std::string_view text);

// Every rule a request must meet before the connect uses it: both keys, the address, the endpoint,
// the sizes and texts of the lists, and how the allowed IPs go with one or two addresses.
bool ValidateConnectRequest(const WireGuardConnectRequest& request, std::string_view private_key);

}  // namespace kivovpn::wireguard
