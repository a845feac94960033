/*
 * Pins the text BuildTunnelConfig produces, byte for byte, and the way SplitDefaultRoutes rewrites
 * a list of ranges. Each table row builds a request through Request, hands it over with an
 * endpoint and the private key, and compares the whole file, so a changed line order, separator or
 * line ending fails a row. The kill switch decides the AllowedIPs line: when it is on the default
 * routes stay whole, when it is off each becomes its two halves.
 */
#include "windows/runner/service/wireguard/tunnel_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivovpn::wireguard {
namespace {

constexpr std::string_view kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
constexpr std::string_view kServerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

WireGuardConnectRequest Request(std::vector<std::string> addresses, std::vector<std::string> dns,
                                std::vector<std::string> allowed_ips, bool kill_switch) {
  WireGuardConnectRequest request;
  // The list must not be empty, and its first entry has to be copied before the next line moves
  // the list away.
  request.address = addresses.front();
  request.addresses = std::move(addresses);
  request.dns = std::move(dns);
  request.server_public_key = std::string(kServerKey);
  request.endpoint = "vpn.example.net:51820";  // the candidate below takes its place
  request.allowed_ips = std::move(allowed_ips);
  request.settings.kill_switch = kill_switch;
  return request;
}

TEST(BuildTunnelConfig, WritesTheTenLinesExactly) {
  struct Case {
    const char* name;
    WireGuardConnectRequest request;
    std::string_view endpoint;
    std::string_view expected;
  };
  const Case cases[] = {
      {"kill switch on: default routes as they are",
       Request({"10.64.0.2/32"}, {"10.64.0.1"}, {"0.0.0.0/0", "::/0"}, true), "198.51.100.7:51820",
       "[Interface]\n"
       "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
       "Address = 10.64.0.2/32\n"
       "DNS = 10.64.0.1\n"
       "\n"
       "[Peer]\n"
       "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
       "Endpoint = 198.51.100.7:51820\n"
       "AllowedIPs = 0.0.0.0/0, ::/0\n"
       "PersistentKeepalive = 25\n"},
      {"kill switch off: each default route split in two",
       Request({"10.64.0.2/32"}, {"10.64.0.1"}, {"0.0.0.0/0", "::/0"}, false), "198.51.100.7:51820",
       "[Interface]\n"
       "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
       "Address = 10.64.0.2/32\n"
       "DNS = 10.64.0.1\n"
       "\n"
       "[Peer]\n"
       "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
       "Endpoint = 198.51.100.7:51820\n"
       "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1\n"
       "PersistentKeepalive = 25\n"},
      {"two addresses, two DNS servers, other routes kept in order",
       Request({"10.64.0.2/32", "fd00:6b::2/128"}, {"10.64.0.1", "fd00:6b::1"},
               {"10.0.0.0/8", "0.0.0.0/0", "fd00::/8", "::/0", "0.0.0.0/0"}, false),
       "[2001:db8::7]:51820",
       "[Interface]\n"
       "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
       "Address = 10.64.0.2/32, fd00:6b::2/128\n"
       "DNS = 10.64.0.1, fd00:6b::1\n"
       "\n"
       "[Peer]\n"
       "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
       "Endpoint = [2001:db8::7]:51820\n"
       "AllowedIPs = 10.0.0.0/8, 0.0.0.0/1, 128.0.0.0/1, fd00::/8, ::/1, 8000::/1, 0.0.0.0/1, "
       "128.0.0.0/1\n"
       "PersistentKeepalive = 25\n"},
  };
  // The key is handed over as the 44 bytes of its base64 text, not as the 32 bytes that text
  // encodes; the expected PrivateKey line repeats it unchanged.
  const std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(kPrivateKey.data()),
                                     kPrivateKey.size());
  for (const Case& c : cases) {
    const platform::SecretBytes text = BuildTunnelConfig(c.request, c.endpoint, key);
    EXPECT_EQ(std::string(text.begin(), text.end()), c.expected) << c.name;
  }
}

TEST(SplitDefaultRoutes, ReplacesOnlyExactDefaultRoutesInPlace) {
  const std::vector<std::string> routes = {"0.0.0.0/00", "::0/0", "0.0.0.0/0", "10.0.0.0/8"};
  protection::NetworkProtectionSettings off;
  off.kill_switch = false;
  EXPECT_EQ(
      SplitDefaultRoutes(routes, off),
      (std::vector<std::string>{"0.0.0.0/00", "::0/0", "0.0.0.0/1", "128.0.0.0/1", "10.0.0.0/8"}));
  // Default settings have the kill switch on, so the same list comes back as it was.
  EXPECT_EQ(SplitDefaultRoutes(routes, protection::NetworkProtectionSettings{}), routes);
  EXPECT_TRUE(SplitDefaultRoutes({}, off).empty());
}

}  // namespace
}  // namespace kivovpn::wireguard
