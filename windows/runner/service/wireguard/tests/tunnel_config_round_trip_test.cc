// What the broker writes into the tunnel's configuration file, the tunnel service must read back
// as the same tunnel: the writer and the reader are two ends of one format.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/wireguard_identity/wireguard_key.h"
#include "windows/runner/service/wireguard/tunnel_config.h"
#include "windows/runner/service/wireguard/tunnel_configuration.h"

namespace kivovpn::wireguard {
namespace {

// Both keys are base64 text for 32 bytes. They go into the configuration as text and are decoded
// only for the comparison.
constexpr std::string_view kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
constexpr std::string_view kServerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// Turns prefixes into text and keeps their order, so the comparisons below check address, length
// and sequence.
std::vector<std::string> Formatted(const std::vector<platform::IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const platform::IpPrefix& prefix : prefixes) out.push_back(FormatIpPrefix(prefix));
  return out;
}

TEST(TunnelConfigRoundTrip, TheServiceReadsBackWhatTheBrokerWrote) {
  struct Case {
    bool kill_switch;
    std::vector<std::string> addresses;
    std::vector<std::string> dns;
    std::vector<std::string> allowed_ips;
    std::string_view endpoint;
    // Kept apart from allowed_ips because the writer may split a prefix.
    std::vector<std::string> expected_allowed_ips;
  };
  const Case cases[] = {
      {true, {"10.64.0.2/32"}, {"10.64.0.1"}, {"0.0.0.0/0", "::/0"}, "198.51.100.7:51820",
       {"0.0.0.0/0", "::/0"}},
      {false, {"10.64.0.2/32", "fd00:6b::2/128"}, {"10.64.0.1", "fd00:6b::1"},
       {"10.0.0.0/8", "0.0.0.0/0", "::/0"}, "[2001:db8::7]:51820",
       {"10.0.0.0/8", "0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}},
  };
  // These are the characters of the base64 text, not the 32 decoded bytes.
  const std::span<const uint8_t> private_key(reinterpret_cast<const uint8_t*>(kPrivateKey.data()),
                                             kPrivateKey.size());
  for (const Case& c : cases) {
    WireGuardConnectRequest request;
    request.address = c.addresses.front();
    request.addresses = c.addresses;
    request.dns = c.dns;
    request.server_public_key = std::string(kServerKey);
    // Deliberately unlike c.endpoint: the address passed to BuildTunnelConfig must end up in the
    // file, not this host name.
    request.endpoint = "vpn.example.net:51820";
    request.allowed_ips = c.allowed_ips;
    request.settings.kill_switch = c.kill_switch;
    const platform::SecretBytes text = BuildTunnelConfig(request, c.endpoint, private_key);

    const auto read = ParseTunnelConfiguration(std::span<const uint8_t>(text.data(), text.size()));
    ASSERT_TRUE(read) << std::string(text.begin(), text.end());
    std::array<uint8_t, 32> expected_private{};
    ASSERT_TRUE(DecodeWireGuardKey(kPrivateKey, expected_private));
    EXPECT_TRUE(std::equal(read->private_key.begin(), read->private_key.end(),
                           expected_private.begin(), expected_private.end()));
    std::array<uint8_t, 32> server{};
    ASSERT_TRUE(DecodeWireGuardKey(kServerKey, server));
    EXPECT_TRUE(std::equal(server.begin(), server.end(), read->peer_public_key.begin()));
    EXPECT_EQ(Formatted(read->addresses), c.addresses);
    // Only the number of DNS servers is compared, not their addresses.
    EXPECT_EQ(read->dns_servers.size(), c.dns.size());
    EXPECT_EQ(Formatted(read->allowed_ips), c.expected_allowed_ips);
    EXPECT_EQ(FormatTunnelEndpoint(read->endpoint), c.endpoint);
    // The request sets no keepalive, so 25 has to come from the writer or the reader.
    EXPECT_EQ(read->persistent_keepalive_s, 25);
    EXPECT_FALSE(read->preshared_key);
  }
}

}  // namespace
}  // namespace kivovpn::wireguard
