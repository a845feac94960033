/*
 * Runs ParseProfile over whole profile texts and checks either the fields it fills or the message
 * it leaves in the error string. One long text is read back field by field, and a table of short
 * broken texts is matched against a fragment of the expected message. The remaining tests cover
 * the limits: hand-window in seconds, carried through MakeControlSessionConfig into milliseconds,
 * and the size cap on the whole text. Parse feeds each string to the parser as bytes.
 */
#include "windows/runner/ovpn/client/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "windows/runner/ovpn/client/client_evaluation.h"

namespace kivovpn::ovpn {
namespace {

// The span takes its length from size(), not from a terminator, so a NUL inside the text reaches
// the parser; the NUL case in the refusal table depends on that.
std::optional<Profile> Parse(const std::string& text, std::string& error) {
  return ParseProfile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
}

TEST(ParseProfile, ReadsTheLinesTheServiceWrites) {
  // The first line ends in CR LF and the others in a bare LF, so one text exercises both line
  // endings.
  const std::string text =
      "client\r\ndev tun\nproto udp4\nremote 10.0.0.1 1194\nnobind\nremote-cert-tls server\n"
      "verify-x509-name vpn-01.example name\nallow-compression no\nauth-nocache\n"
      "redirect-gateway def1 block-local\nblock-outside-dns\nblock-ipv6\n"
      "pull-filter ignore \"route-ipv6\"\npull-filter ignore \"ifconfig-ipv6\"\n"
      "dhcp-option DNS 10.8.0.1\ndhcp-option DNS 10.8.0.2\n"
      "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
      "<ca>\nCA LINE\n</ca>\n<cert>\nCERT LINE\n</cert>\n<key>\nKEY LINE\n</key>\n"
      "<tls-crypt-v2>\nWKC LINE\n</tls-crypt-v2>\n";
  std::string error;
  const std::optional<Profile> profile = Parse(text, error);
  // Stops the test when parsing failed, because the lines below dereference the optional.
  ASSERT_TRUE(profile) << error;
  EXPECT_EQ(profile->remote_host, "10.0.0.1");
  EXPECT_EQ(profile->remote_port, 1194);
  EXPECT_EQ(profile->proto, "udp4");
  EXPECT_TRUE(profile->remote_cert_tls_server);
  // The word after the host on the verify-x509-name line selects how names are matched, so it must
  // not end up in the stored value.
  EXPECT_EQ(profile->verify_x509_name, "vpn-01.example");
  ASSERT_TRUE(profile->redirect_gateway);
  EXPECT_TRUE(profile->redirect_gateway->def1);
  EXPECT_TRUE(profile->redirect_gateway->block_local);
  // The redirect-gateway line lists only def1 and block-local, so a flag it leaves out has to stay
  // false.
  EXPECT_FALSE(profile->redirect_gateway->ipv6);
  EXPECT_TRUE(profile->block_outside_dns);
  EXPECT_TRUE(profile->block_ipv6);
  ASSERT_EQ(profile->pull_filters.size(), 2u);
  EXPECT_EQ(profile->pull_filters[0].action, PullFilterAction::kIgnore);
  // The argument is quoted in the text and must be stored without its quotes.
  EXPECT_EQ(profile->pull_filters[0].match, "route-ipv6");
  // Repeated dhcp-option lines add to the list in the order they are written.
  EXPECT_EQ(profile->dns_servers, (std::vector<std::string>{"10.8.0.1", "10.8.0.2"}));
  EXPECT_EQ(profile->data_ciphers, (std::vector<std::string>{"AES-256-GCM", "CHACHA20-POLY1305"}));
  // An inline block is stored without its tags but with the newline of its last line.
  EXPECT_EQ(profile->ca_pem, "CA LINE\n");
  EXPECT_EQ(profile->cert_pem, "CERT LINE\n");
  EXPECT_EQ(std::string(profile->key_pem.begin(), profile->key_pem.end()), "KEY LINE\n");
  EXPECT_EQ(std::string(profile->tls_crypt_v2_key_pem.begin(), profile->tls_crypt_v2_key_pem.end()),
            "WKC LINE\n");
}

TEST(ParseProfile, RefusesWhatItCannotRead) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Each text is paired with a fragment of the message it must produce. The explicit length 8
  // keeps the NUL and the newline after "client" (6 + 1 + 1); a plain literal would end at the
  // NUL. The values 0 and 86401 lie just outside the accepted range, whose upper end 86400 is
  // accepted in the next test.
  const Case cases[] = {
      {"proto tcp\n", "only UDP"},
      {"dev tap\n", "only dev tun"},
      {"remote 10.0.0.1 99999\n", "invalid port"},
      {"remote 10.0.0.1\nremote 10.0.0.2\n", "only one remote"},
      {"<dh>\nx\n</dh>\n", "<dh> is not supported"},
      {"<key>\nSECRET\n", "is not closed"},
      {"<key>\nSECRET\n</key> trailing\n", "after the closing tag"},
      {"tls-auth ta.key 1\n", "only tls-crypt-v2"},
      {"comp-lzo\n", "compression"},
      {"redirect-gateway def1 sideways\n", "unknown flag"},
      {"pull-filter drop route\n", "unknown action"},
      {"verify-x509-name \"CN=x\" subject\n", "name and name-prefix"},
      {"up /bin/sh\n", "not supported"},
      {"remote \"10.0.0.1\n", "unterminated quote"},
      {std::string("client\0\n", 8), "NUL"},
      {"client\nhand-window\n", "line 2: hand-window: expects a number of seconds"},
      {"hand-window 0\n", "line 1: hand-window"},
      {"hand-window 86401\n", "line 1: hand-window"},
      {"hand-window 5s\n", "line 1: hand-window"},
      {"hand-window -5\n", "line 1: hand-window"},
      {"hand-window 5 6\n", "line 1: hand-window"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Parse(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
    // Two of the texts hold SECRET inside a key block; a message that quoted the broken block
    // would put key material into the logs.
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  }
}

// A server that refuses the client lets the negotiation run out; the profile says how soon.
TEST(ParseProfile, TheHandWindowBoundsTheControlSessionsNegotiation) {
  std::string error;
  const std::optional<Profile> absent = Parse("client\n", error);
  ASSERT_TRUE(absent) << error;
  EXPECT_FALSE(absent->hand_window_seconds);
  // Without the line the config must keep its own default, so the test compares with a
  // default-constructed config and does not fix the number here.
  EXPECT_EQ(MakeControlSessionConfig(*absent).hand_window_ms, ControlSessionConfig{}.hand_window_ms);

  const std::optional<Profile> given = Parse("client\nhand-window 5\n", error);
  ASSERT_TRUE(given) << error;
  EXPECT_EQ(given->hand_window_seconds, 5u);
  // The profile counts seconds and the session milliseconds: 5 becomes 5 * 1000.
  EXPECT_EQ(MakeControlSessionConfig(*given).hand_window_ms, 5000u);
  const std::optional<Profile> longest = Parse("hand-window 86400\n", error);
  ASSERT_TRUE(longest) << error;
  EXPECT_EQ(MakeControlSessionConfig(*longest).hand_window_ms, 86'400'000u);
}

TEST(ParseProfile, RefusesAnOversizedProfileBeforeReadingIt) {
  // One byte over the limit, so a comparison that is off by one would let it through.
  const std::string text(kMaxProfileSize + 1, '#');
  std::string error;
  EXPECT_FALSE(Parse(text, error));
  EXPECT_NE(error.find("larger than"), std::string::npos);
}

}  // namespace
}  // namespace kivovpn::ovpn
