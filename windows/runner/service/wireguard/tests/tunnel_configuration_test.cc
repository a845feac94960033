/*
 * Checks the reading side of the tunnel file: the text is parsed into typed fields, and a file
 * that departs from the accepted form is refused as a whole. File puts a text together from
 * interface and peer lines, Parse hands its bytes to the parser, and the tests compare the fields
 * or expect no result. Two smaller rules are pinned beside it, the strict base64 form of a key and
 * the derivation of the adapter's name from the file's path.
 */
#include "windows/runner/common/wireguard_identity/wireguard_key.h"
#include "windows/runner/service/wireguard/tunnel_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/wireguard/tunnel_service_host.h"

namespace kivovpn::wireguard {
namespace {

constexpr std::string_view kPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr std::string_view kPublic = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// The parser takes raw bytes with a length, so a NUL inside the text reaches it instead of ending
// the text early.
std::optional<TunnelConfiguration> Parse(std::string_view text) {
  return ParseTunnelConfiguration(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Both sections begin with their key line, so callers pass only what follows it. The interface
// lines come without a final newline, which is added here before the [Peer] header; the peer lines
// bring their own.
std::string File(std::string_view interface_lines, std::string_view peer_lines) {
  return "[Interface]\nPrivateKey = " + std::string(kPrivate) + "\n" + std::string(interface_lines) +
         "\n[Peer]\nPublicKey = " + std::string(kPublic) + "\n" + std::string(peer_lines);
}

constexpr std::string_view kAddress = "Address = 10.77.0.2/32, fd00::2/128\nDNS = 10.77.0.1";
constexpr std::string_view kPeer =
    "Endpoint = 198.18.2.2:51820\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1, ::/0\n"
    "PersistentKeepalive = 25\n";

TEST(TunnelConfiguration, ReadsTheFileTheBrokerWrites) {
  const auto read = Parse(File(kAddress, kPeer));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->private_key.size(), 32u);
  EXPECT_EQ(read->private_key[0], 0xC8);  // 'y' 'A' → 110010 000000
  // 'x' is 49 and 'T' is 19 in base64, 110001 and 010011; the first eight bits are 11000101, which
  // is 0xC5.
  EXPECT_EQ(read->peer_public_key[0], 0xC5);
  ASSERT_EQ(read->addresses.size(), 2u);
  EXPECT_EQ(FormatIpPrefix(read->addresses[1]), "fd00::2/128");
  ASSERT_EQ(read->dns_servers.size(), 1u);
  EXPECT_EQ(platform::FormatIpAddress(read->dns_servers[0]), "10.77.0.1");
  // The file has no MTU line, so the default applies.
  EXPECT_EQ(read->mtu, kDefaultTunnelMtu);
  EXPECT_FALSE(read->preshared_key);
  EXPECT_EQ(FormatTunnelEndpoint(read->endpoint), "198.18.2.2:51820");
  ASSERT_EQ(read->allowed_ips.size(), 3u);
  EXPECT_EQ(FormatIpPrefix(read->allowed_ips[1]), "128.0.0.0/1");
  EXPECT_EQ(read->persistent_keepalive_s, 25);

  // The second file turns the choices round: it has an MTU and a preshared key but no DNS and no
  // keepalive, and its last line ends without a newline.
  const auto optional = Parse(File("Address = 10.77.0.2\nMTU = 1280",
                                   "PresharedKey = " + std::string(kPublic) +
                                       "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 10.1.2.3/8"));
  ASSERT_TRUE(optional);
  // An IPv4 address written without a prefix is read as a single host, hence 32.
  EXPECT_EQ(optional->addresses[0].length, 32);
  EXPECT_EQ(optional->mtu, 1280u);
  ASSERT_TRUE(optional->preshared_key);
  EXPECT_EQ(FormatTunnelEndpoint(optional->endpoint), "[2001:db8::1]:51820");
  EXPECT_EQ(FormatIpPrefix(optional->allowed_ips[0]), "10.0.0.0/8");  // host bits cleared
}

TEST(TunnelConfiguration, RefusesEveryOtherForm) {
  const std::string kGood = File(kAddress, kPeer);
  // The numeric rows sit just outside their ranges: ports 0 and 65536 around 1 to 65535, and a
  // prefix of 33 where IPv4 ends at 32.
  const std::string kRefused[] = {
      "",
      File(kAddress, kPeer) + "[Peer]\n",                               // a second peer
      File(kAddress, std::string(kPeer) + std::string("Endpoint = 1.2.3.4:1\n")),    // a key twice
      File(kAddress, "AllowedIPs = 0.0.0.0/0\n"),                       // no endpoint
      File("DNS = 10.77.0.1", kPeer),                                   // no address
      File(kAddress, std::string(kPeer) + std::string("PrivateKey = ") + std::string(kPrivate) + "\n"),
      File(kAddress, std::string(kPeer) + std::string("ListenPort = 1\n")),          // unknown key
      File(kAddress, std::string(kPeer) + std::string("# comment\n")),
      File(std::string(kAddress) + "\r", kPeer),                        // carriage return
      File(kAddress, "Endpoint = vpn.example:51820\nAllowedIPs = 0.0.0.0/0\n"),  // a host name
      File(kAddress, "Endpoint = 2001:db8::1:51820\nAllowedIPs = 0.0.0.0/0\n"),  // no brackets
      File(kAddress, "Endpoint = 198.18.2.2:0\nAllowedIPs = 0.0.0.0/0\n"),
      File(kAddress, "Endpoint = 198.18.2.2:65536\nAllowedIPs = 0.0.0.0/0\n"),
      File(kAddress, "Endpoint = 198.18.2.2:1\nAllowedIPs = 0.0.0.0/33\n"),
      File(kAddress, "Endpoint = 198.18.2.2:1\nAllowedIPs = 0.0.0.0/0,\n"),   // empty item
      File(std::string(kAddress) + "\nMTU = 100", kPeer),
      File(kAddress, std::string(kPeer) + std::string("PersistentKeepalive = -1\n")),
      kGood.substr(0, kGood.find("[Peer]")),                            // no peer
      kGood.substr(kGood.find("[Peer]")),                               // no interface
      kGood + std::string(1, '\0'),
      std::string(kMaxTunnelConfigurationSize - kGood.size() + 1, '\n') + kGood,  // too long
  };
  for (const std::string& bad : kRefused) EXPECT_FALSE(Parse(bad)) << bad;
  // Leading blank lines are allowed, and a file of exactly the maximum size still passes. The last
  // refused entry is the same text with one more newline, so its size alone is what refuses it.
  EXPECT_TRUE(Parse(std::string(kMaxTunnelConfigurationSize - kGood.size(), '\n') + kGood));
}

TEST(TunnelConfiguration, KeysAreBase64OfExactly32Bytes) {
  std::array<uint8_t, 32> key{};
  EXPECT_TRUE(DecodeWireGuardKey(kPrivate, key));
  // 43 base64 characters carry 258 bits but 32 bytes fill only 256, so the last character's two
  // low bits must be zero. 'k' is 36, 100100, and passes; 'l' is 37, 100101, and is refused, which
  // leaves one spelling for each key.
  const std::string_view kBad[] = {
      "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk",    // no padding
      "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk==",  // too long
      "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBml=",  // stray bits in the last character
      "yAnz5TF-lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",  // URL alphabet
  };
  for (const std::string_view bad : kBad) EXPECT_FALSE(DecodeWireGuardKey(bad, key)) << bad;
}

TEST(TunnelConfiguration, TheAdapterIsNamedAfterTheFile) {
  // The name is the file name without its folder and the .conf ending. An empty result means that
  // the path names no usable adapter.
  EXPECT_EQ(AdapterNameOfConfiguration("/var/lib/kivovpn/runtime/wireguard/KivoVPN.conf"),
            "KivoVPN");
  EXPECT_EQ(AdapterNameOfConfiguration("KivoVPN.conf"), "KivoVPN");
  EXPECT_EQ(AdapterNameOfConfiguration("/x/KivoVPN.txt"), "");
  EXPECT_EQ(AdapterNameOfConfiguration("/x/.conf"), "");
  EXPECT_EQ(AdapterNameOfConfiguration("/x/a name.conf"), "");
  // Sixteen characters are one too many: a Linux interface name holds at most 15.
  EXPECT_EQ(AdapterNameOfConfiguration("/x/sixteen_chars_xy.conf"), "");
}

}  // namespace
}  // namespace kivovpn::wireguard
