// The tunnel configuration file (KivoVPN.conf) as the tunnel service reads it: an [Interface]
// section (PrivateKey, Address, DNS, MTU) and one [Peer] section (PublicKey, PresharedKey,
// AllowedIPs, Endpoint, PersistentKeepalive), "Key = value" lines separated by line feeds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/wireguard_uapi.h"

namespace kivovpn::wireguard {

// The largest file the service reads.
inline constexpr size_t kMaxTunnelConfigurationSize = 64 * 1024;
// The MTU when the file names none, as WireGuard's own tooling picks for IPv4 and IPv6 peers.
inline constexpr uint32_t kDefaultTunnelMtu = 1420;

struct TunnelEndpoint {
  platform::IpAddress address;
  uint16_t port = 0;
};

struct TunnelConfiguration {
  platform::SecretBytes private_key;  // 32 bytes
  std::vector<platform::IpPrefix> addresses;
  std::vector<platform::IpAddress> dns_servers;
  uint32_t mtu = kDefaultTunnelMtu;
  platform::WireGuardKey peer_public_key{};
  std::optional<platform::SecretBytes> preshared_key;  // 32 bytes
  std::vector<platform::IpPrefix> allowed_ips;         // host bits cleared
  TunnelEndpoint endpoint;
  uint16_t persistent_keepalive_s = 0;
};

// Reads the file's bytes. Each section once, [Interface] first; each key at most once and only in
// its section; PrivateKey, Address, PublicKey, AllowedIPs and Endpoint are required. Keys are
// Base64 of 32 bytes; addresses are IPv4 or IPv6 with an optional prefix length (a full-length
// prefix when absent); the endpoint is an address and a port ("[...]:port" for IPv6); lists are
// separated by commas. Empty lines are allowed; anything else (comments, unknown keys, a carriage
// return, a NUL, a host name) makes the whole file refused.
std::optional<TunnelConfiguration> ParseTunnelConfiguration(std::span<const uint8_t> text);

// The prefix with its host bits cleared: "10.1.2.3/8" gives "10.0.0.0/8".
platform::IpPrefix NetworkOf(platform::IpPrefix prefix);

// The endpoint as the device reads it: "198.18.2.2:51820", "[2001:db8::1]:51820".
std::string FormatTunnelEndpoint(const TunnelEndpoint& endpoint);
// A prefix as text: "10.0.0.0/8".
std::string FormatIpPrefix(const platform::IpPrefix& prefix);

}  // namespace kivovpn::wireguard
