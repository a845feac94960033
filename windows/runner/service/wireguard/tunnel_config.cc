/*
 * Builds the tunnel's configuration text piece by piece, straight into the secret buffer, so the
 * private key never passes through an ordinary string here. BuildTunnelConfig fixes the order of
 * the lines and sends the allowed IPs through SplitDefaultRoutes on the way. The kill switch
 * setting alone decides whether that step changes them.
 */
#include "windows/runner/service/wireguard/tunnel_config.h"

namespace kivovpn::wireguard {
namespace {

constexpr std::string_view kIpv4DefaultRoute = "0.0.0.0/0";
constexpr std::string_view kIpv6DefaultRoute = "::/0";

void Append(platform::SecretBytes& text, std::string_view piece) {
  text.append(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
}

void AppendLine(platform::SecretBytes& text, std::string_view name,
                const std::vector<std::string>& items) {
  Append(text, name);
  Append(text, " = ");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) Append(text, ", ");
    Append(text, items[i]);
  }
  Append(text, "\n");
}

}  // namespace

std::vector<std::string> SplitDefaultRoutes(const std::vector<std::string>& allowed_ips,
                                            const protection::NetworkProtectionSettings& settings) {
  if (settings.kill_switch) return allowed_ips;
  std::vector<std::string> split;
  // In the worst case every entry is a default route and becomes two.
  split.reserve(allowed_ips.size() * 2);
  for (const std::string& entry : allowed_ips) {
    if (entry == kIpv4DefaultRoute) {
      split.insert(split.end(), {"0.0.0.0/1", "128.0.0.0/1"});
    } else if (entry == kIpv6DefaultRoute) {
      split.insert(split.end(), {"::/1", "8000::/1"});
    } else {
      split.push_back(entry);
    }
  }
  return split;
}

platform::SecretBytes BuildTunnelConfig(const WireGuardConnectRequest& request,
                                        std::string_view endpoint,
                                        std::span<const uint8_t> private_key_text) {
  platform::SecretBytes text;
  Append(text, "[Interface]\nPrivateKey = ");
  // The bytes go in as they are, so the caller passes the key already encoded as text.
  text.append(private_key_text);
  Append(text, "\n");
  AppendLine(text, "Address", request.addresses);
  AppendLine(text, "DNS", request.dns);
  Append(text, "\n[Peer]\nPublicKey = ");
  Append(text, request.server_public_key);
  Append(text, "\nEndpoint = ");
  Append(text, endpoint);
  Append(text, "\n");
  AppendLine(text, "AllowedIPs", SplitDefaultRoutes(request.allowed_ips, request.settings));
  Append(text, "PersistentKeepalive = 25\n");
  return text;
}

}  // namespace kivovpn::wireguard
