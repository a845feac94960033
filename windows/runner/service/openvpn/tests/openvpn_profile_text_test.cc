// The profile text of a connect, byte for byte, for the combinations of kill switch, DNS
// protection and IPv6.
#include "windows/runner/service/openvpn/openvpn_profile_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::openvpn {
namespace {

// The test builds a profile with BuildOpenVpnProfile and compares the whole text, so a moved,
// added or missing line fails it. The expected text is a fixed head, a middle that depends on the
// three switches, and a fixed tail.
platform::SecretBytes Text(std::string_view text) { return {text.begin(), text.end()}; }

constexpr char kHead[] =
    "client\n"
    "dev tun\n"
    "proto udp4\n"
    "remote 192.0.2.1 1194\n"
    "nobind\n"
    "remote-cert-tls server\n"
    "verify-x509-name vpn.example.com name\n"
    "allow-compression no\n"
    "auth-nocache\n";

// Each PEM text brings its own final line feed, which puts the closing tag on a new line. DNS
// servers get one line each, while ciphers are joined by colons.
constexpr char kTail[] =
    "dhcp-option DNS 10.8.0.1\n"
    "dhcp-option DNS 10.8.0.9\n"
    "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
    "<ca>\nCA 1\nCA 2\n</ca>\n"
    "<cert>\nCERT\n</cert>\n"
    "<key>\nPRIVATE KEY\n</key>\n"
    "<tls-crypt-v2>\nTLS KEY\n</tls-crypt-v2>\n";

constexpr char kNoIpv6[] =
    "block-ipv6\n"
    "pull-filter ignore \"route-ipv6\"\n"
    "pull-filter ignore \"ifconfig-ipv6\"\n";

TEST(OpenVpnProfileTextTest, ByteExactForEachCombination) {
  CheckedOpenVpnRequest checked;
  checked.ca_pem = Text("CA 1\nCA 2\n");
  checked.certificate_pem = Text("CERT\n");
  checked.tls_crypt_v2_key = Text("TLS KEY\n");
  const platform::SecretBytes key = Text("PRIVATE KEY\n");
  // Four of the eight combinations are enough for every pair of switches to take all four of its
  // values.
  const struct {
    bool kill_switch;
    bool dns_protection;
    bool ipv6;
    std::string middle;
  } cases[] = {
      {true, true, false,
       std::string("redirect-gateway def1 block-local\nblock-outside-dns\n") + kNoIpv6},
      {false, false, false, std::string("redirect-gateway def1\n") + kNoIpv6},
      {true, false, true, "redirect-gateway def1 ipv6 block-local\n"},
      {false, true, true, "redirect-gateway def1 ipv6\nblock-outside-dns\n"},
  };
  for (const auto& c : cases) {
    OpenVpnImportRequest request;
    // The request's PEM fields stay empty, since the profile takes those texts from checked and
    // the private key from its own argument.
    request.endpoint = "192.0.2.1";
    request.server_name = "vpn.example.com";
    request.dns = {"10.8.0.1", "10.8.0.9"};
    request.ciphers = {"AES-256-GCM", "CHACHA20-POLY1305"};
    request.ipv6_enabled = c.ipv6;
    request.settings.kill_switch = c.kill_switch;
    request.settings.dns_protection = c.dns_protection;
    request.settings.web_rtc_protection = false;  // not part of the profile
    const platform::SecretBytes profile = BuildOpenVpnProfile(request, checked, key);
    // A failing case prints its switches as digits, such as 101 for kill switch and IPv6 on.
    EXPECT_EQ(std::string(profile.begin(), profile.end()), kHead + c.middle + kTail)
        << c.kill_switch << c.dns_protection << c.ipv6;
  }
}

}  // namespace
}  // namespace kivovpn::openvpn
