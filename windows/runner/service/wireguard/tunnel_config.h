// The text of the tunnel's configuration file, as WireGuard's tunnel service reads it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/service/protection/network_protection_types.h"
#include "windows/runner/service/wireguard/wireguard_connect_request.h"

namespace kivovpn::wireguard {

// With the kill switch on, the allowed IPs as they are. With it off, every "0.0.0.0/0" becomes
// "0.0.0.0/1", "128.0.0.0/1" and every "::/0" becomes "::/1", "8000::/1" in its place: two routes
// more specific than any default route, so the tunnel wins without the system's own default
// routes being replaced; the other entries stay, in order.
std::vector<std::string> SplitDefaultRoutes(const std::vector<std::string>& allowed_ips,
                                            const protection::NetworkProtectionSettings& settings);

// The ten lines of the file, each ended by a line feed: the interface with the private key text,
// the request's addresses and DNS servers, then the peer with the server's key, `endpoint` (the
// candidate being tried, in place of the request's own endpoint), the allowed IPs after
// SplitDefaultRoutes and a keepalive of 25 s. List items are written as received (the connect has
// validated them). The text holds the private key, so it comes in the wiping buffer.
platform::SecretBytes BuildTunnelConfig(const WireGuardConnectRequest& request,
                                        std::string_view endpoint,
                                        std::span<const uint8_t> private_key_text);

}  // namespace kivovpn::wireguard
