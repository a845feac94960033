/*
 * Follows a server's pushed settings through three stages: the raw reply is split into option
 * lines, a line is split into words, and a list of lines is applied to a PushOptions under
 * optional pull filters. The tests fix which lines set a field, which are only recorded as ignored
 * and which stop the whole call with an error. Each stage is tested alone, on literal input, so a
 * failure points at one of them.
 */
#include "windows/runner/ovpn/push_options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::ovpn {
namespace {

// The span only points into the text, so the characters must outlive it. The length comes from the
// view, not from a terminating zero.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The name must be followed by a comma or the end of the text: PUSH_REPLYX is refused although it
// starts with PUSH_REPLY. A bare PUSH_REPLY is a valid reply with no options.
TEST(ParsePushReply, SplitsOptionsAndReadsTheContinuation) {
  struct Case {
    std::string_view text;
    bool parsed;
    std::vector<std::string> options;
    bool more;
  };
  // Empty items between commas vanish and spaces around an item are trimmed. The push-continuation
  // item is consumed, not listed as an option: 2 announces another part, 1 marks the last one. In
  // the last row the space ends the hex escape, so the text holds byte 1 followed by " 10".
  const Case cases[] = {
      {"PUSH_REPLY", true, {}, false},
      {"PUSH_REPLY,route 10.0.0.0 255.0.0.0,ping 10", true,
       {"route 10.0.0.0 255.0.0.0", "ping 10"}, false},
      {"PUSH_REPLY,ping 10,,  topology subnet ,push-continuation 2", true,
       {"ping 10", "topology subnet"}, true},
      {"PUSH_REPLY,ping 10,push-continuation 1", true, {"ping 10"}, false},
      {"PUSH_REPLYX,ping 10", false, {}, false},
      {"PUSH_REQUEST", false, {}, false},
      {"PUSH_REPLY,ping\x01 10", false, {}, false},  // control byte
  };
  for (const Case& c : cases) {
    const std::optional<PushReplyPart> part = ParsePushReply(Bytes(c.text));
    ASSERT_EQ(part.has_value(), c.parsed) << c.text;
    // A refused reply has no part to look into.
    if (!part) continue;
    EXPECT_EQ(part->options, c.options) << c.text;
    EXPECT_EQ(part->more_follows, c.more) << c.text;
  }
}

TEST(SplitOptionWords, FollowsTheProfileQuoting) {
  // Runs of spaces and tabs count as one separator, so the double space yields no empty word.
  EXPECT_EQ(*SplitOptionWords("route  10.0.0.0\t255.0.0.0"),
            (std::vector<std::string>{"route", "10.0.0.0", "255.0.0.0"}));
  // Double quotes keep a space inside a word, single quotes also keep double quotes as plain
  // characters, and a backslash makes the next space part of the word.
  EXPECT_EQ(*SplitOptionWords(R"(setenv "a b" 'c "d"' e\ f)"),
            (std::vector<std::string>{"setenv", "a b", "c \"d\"", "e f"}));
  // An unclosed quote fails the whole line; no partial word list comes back.
  EXPECT_FALSE(SplitOptionWords("echo \"open"));
}

TEST(ApplyPushOptions, ReadsWhatATunnelNeeds) {
  // One line per supported option, then two that cannot be used: an unknown name and a route whose
  // address does not parse. Neither may stop the lines around them from taking effect.
  const std::vector<std::string> lines = {
      "topology subnet",
      "ifconfig 10.8.0.2 255.255.255.0",
      "ifconfig-ipv6 fd00::2/64 fd00::1",
      "route-gateway 10.8.0.1",
      "route 10.99.0.0 255.255.0.0",
      "route 192.168.5.0 255.255.255.0 vpn_gateway 5",
      "route-ipv6 2001:db8::/32",
      "redirect-gateway def1 ipv6 block-local",
      "dhcp-option DNS 10.8.0.53",
      "dhcp-option DNS fd00::53",
      "dhcp-option DOMAIN corp.example",
      "dhcp-option DOMAIN-SEARCH example",
      "dhcp-option WINS 10.8.0.9",
      "block-ipv6",
      "block-outside-dns",
      "ping 10",
      "ping-restart 60",
      "peer-id 7",
      "cipher AES-256-GCM",
      "key-derivation tls-ekm",
      "protocol-flags cc-exit tls-ekm",
      "tun-mtu 1500",
      "some-future-option 1",
      "route not-an-address",
  };
  PushOptions options;
  // With an empty filter list every line is let through.
  const PushOptionsResult result = ApplyPushOptions(lines, {}, options);
  ASSERT_EQ(result.error, PushOptionsError::kNone) << result.detail;
  EXPECT_EQ(options.topology, Topology::kSubnet);
  ASSERT_TRUE(options.ifconfig);
  EXPECT_EQ(options.ifconfig->local, "10.8.0.2");
  EXPECT_EQ(options.ifconfig->remote_or_mask, "255.255.255.0");
  ASSERT_TRUE(options.ifconfig_ipv6);
  EXPECT_EQ(options.ifconfig_ipv6->address, "fd00::2");
  EXPECT_EQ(options.ifconfig_ipv6->prefix, 64);
  EXPECT_EQ(options.route_gateway, "10.8.0.1");
  // Three route lines went in; the malformed one leaves no entry behind.
  ASSERT_EQ(options.routes.size(), 2u);
  EXPECT_EQ(options.routes[0].netmask, "255.255.0.0");
  // A route without a third word keeps its gateway unset; nothing is filled in from route-gateway
  // at this stage.
  EXPECT_FALSE(options.routes[0].gateway);
  // The keyword is stored as written, not replaced by 10.8.0.1.
  EXPECT_EQ(options.routes[1].gateway, "vpn_gateway");
  EXPECT_EQ(options.routes[1].metric, 5u);
  ASSERT_EQ(options.routes_ipv6.size(), 1u);
  EXPECT_EQ(options.routes_ipv6[0].prefix, 32);
  ASSERT_TRUE(options.redirect_gateway);
  EXPECT_TRUE(options.redirect_gateway->def1 && options.redirect_gateway->ipv6 &&
              options.redirect_gateway->block_local);
  // Both servers came from the same DNS option; the address family decides which list they join.
  EXPECT_EQ(options.dns_servers, std::vector<std::string>{"10.8.0.53"});
  EXPECT_EQ(options.dns6_servers, std::vector<std::string>{"fd00::53"});
  EXPECT_EQ(options.domains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(options.search_domains, std::vector<std::string>{"example"});
  // A dhcp-option kind with no field of its own is kept with its kind rather than dropped.
  ASSERT_EQ(options.other_dhcp_options.size(), 1u);
  EXPECT_EQ(options.other_dhcp_options[0].kind, "WINS");
  EXPECT_TRUE(options.block_ipv6 && options.block_outside_dns);
  EXPECT_EQ(options.ping, 10u);
  EXPECT_EQ(options.ping_restart, 60u);
  EXPECT_EQ(options.peer_id, 7u);
  EXPECT_EQ(options.cipher, "AES-256-GCM");
  EXPECT_TRUE(options.UseTlsEkm());
  EXPECT_TRUE(options.protocol_flags.cc_exit);
  EXPECT_EQ(options.tun_mtu, 1500u);
  // Unusable lines are kept whole and in input order. A bad route is tolerated this way, while a
  // bad ifconfig fails the call, as the next test shows.
  EXPECT_EQ(options.ignored,
            (std::vector<std::string>{"some-future-option 1", "route not-an-address"}));
}

TEST(ApplyPushOptions, RefusesWhatItCannotRunWith) {
  struct Case {
    std::string line;
    PushOptionsError error;
  };
  // Compression is refused for being pushed at all, even as "comp-lzo no". The peer id has 24
  // bits, so 16777216, which is 2^24, is the first value too large.
  const Case cases[] = {
      {"comp-lzo no", PushOptionsError::kCompressionPushed},
      {"compress stub-v2", PushOptionsError::kCompressionPushed},
      {"compress lz4", PushOptionsError::kCompressionPushed},
      {"ifconfig 10.8.0.2", PushOptionsError::kBadValue},
      {"ifconfig 10.8.0.256 255.255.255.0", PushOptionsError::kBadValue},
      {"peer-id 16777216", PushOptionsError::kBadValue},
      {"peer-id -1", PushOptionsError::kBadValue},
      {"cipher", PushOptionsError::kBadValue},
      {"tun-mtu big", PushOptionsError::kBadValue},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so no row can lean on what an earlier one stored.
    PushOptions options;
    const std::vector<std::string> lines = {c.line};
    const PushOptionsResult result = ApplyPushOptions(lines, {}, options);
    EXPECT_EQ(result.error, c.error) << c.line;
    // The error detail is the complete offending line, not just the option name or the bad value.
    EXPECT_EQ(result.detail, c.line);
  }
  PushOptions options;
  const std::vector<std::string> none_id = {"peer-id 16777215"};
  EXPECT_EQ(ApplyPushOptions(none_id, {}, options).error, PushOptionsError::kNone);
  EXPECT_FALSE(options.peer_id);  // the all-ones id means "none"
}

TEST(ApplyPushOptions, AppliesPullFiltersInOrder) {
  // Filters match by prefix and the first match decides, so order matters: "route" is also a
  // prefix of "route-ipv6" and would reject it if it came first. Likewise "route 10." must stand
  // before "route" to let those routes through.
  const std::vector<PullFilter> filters = {
      {PullFilterAction::kIgnore, "route-ipv6"},
      {PullFilterAction::kIgnore, "ifconfig-ipv6"},
      {PullFilterAction::kAccept, "route 10."},
      {PullFilterAction::kReject, "route"},
  };
  PushOptions options;
  // The first two lines hit the ignore filters, the third the accept filter, and "ping 5" matches
  // none and is applied.
  const std::vector<std::string> accepted = {"route-ipv6 ::/0", "ifconfig-ipv6 fd00::2/64 fd00::1",
                                             "route 10.1.0.0 255.255.0.0", "ping 5"};
  ASSERT_EQ(ApplyPushOptions(accepted, filters, options).error, PushOptionsError::kNone);
  EXPECT_TRUE(options.routes_ipv6.empty());
  EXPECT_FALSE(options.ifconfig_ipv6);
  EXPECT_EQ(options.routes.size(), 1u);
  // Lines dropped by a filter are recorded in the same list as unknown options.
  EXPECT_EQ(options.ignored.size(), 2u);

  const std::vector<std::string> rejected = {"ping 5", "route 192.168.0.0 255.255.0.0"};
  const PushOptionsResult result = ApplyPushOptions(rejected, filters, options);
  EXPECT_EQ(result.error, PushOptionsError::kRejectedByFilter);
  EXPECT_EQ(result.detail, "route 192.168.0.0 255.255.0.0");
}

}  // namespace
}  // namespace kivovpn::ovpn
