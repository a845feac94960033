// The connect request is read from the application's arguments and checked before the connect
// resolves, writes or starts anything: these tables pin what gets through.
#include "windows/runner/service/wireguard/wireguard_connect_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kivovpn::wireguard {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using protection::NetworkProtectionSettings;

constexpr std::string_view kPrivateKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
constexpr std::string_view kServerKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// Fills a list to an exact length, for the rows on either side of a limit.
std::vector<std::string> Repeat(std::string_view item, size_t count) {
  return std::vector<std::string>(count, std::string(item));
}

TEST(ParseEndpoint, SplitsHostAndPortAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool accepted;
    EndpointParts parts;
  };
  // Three labels of 63 and one of 61 with three dots give 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the
  // longest name DNS allows. The row that uses it adds a final dot, which is dropped before it
  // counts.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');  // 253
  // The parts are host, port, whether the host is an IP literal and whether that literal is IPv6.
  // A name is lowercased and loses one final dot, while the port keeps its text, so 00080 stays as
  // written. The name with a NUL is built with an explicit length of 14, because a plain literal
  // would end at "vpn".
  const Case cases[] = {
      {"198.51.100.7:51820", true, {"198.51.100.7", "51820", true, false}},
      {"[2001:db8::1]:51820", true, {"2001:db8::1", "51820", true, true}},
      {"[::ffff:198.51.100.7]:1", true, {"::ffff:198.51.100.7", "1", true, true}},
      {"vpn.example.net:51820", true, {"vpn.example.net", "51820", false, false}},
      {"VPN.Example.NET.:65535", true, {"vpn.example.net", "65535", false, false}},
      {"1e.2.3:80", true, {"1e.2.3", "80", false, false}},  // not only digits and dots
      {"vpn.example.net:00080", true, {"vpn.example.net", "00080", false, false}},
      {long_name + ".:51820", true, {long_name, "51820", false, false}},
      {"198.51.100.7:0", false, {}},
      {"198.51.100.7:65536", false, {}},
      {"198.51.100.7:99999", false, {}},
      {"198.51.100.7:000080", false, {}},  // six digits
      {"198.51.100.7", false, {}},         // no port
      {"198.51.100.7:", false, {}},
      {"198.51.100.7:+80", false, {}},
      {"198.51.100.7: 80", false, {}},
      {"198.51.100.7:80:80", false, {}},
      {"[198.51.100.7]:51820", false, {}},  // brackets are for IPv6 only
      {"[vpn.example.net]:51820", false, {}},
      {"[2001:db8::1]51820", false, {}},
      {"[2001:db8::1]", false, {}},
      {"[2001:db8::1:51820", false, {}},
      {"[]:51820", false, {}},
      {"[fe80::1%eth0]:51820", false, {}},
      {"2001:db8::1:51820", false, {}},  // IPv6 without brackets
      {"1.2.3:51820", false, {}},        // digits and dots, yet no IPv4 address
      {"1.2.3.4.:51820", false, {}},
      {"256.1.2.3:51820", false, {}},
      {"01.2.3.4:51820", false, {}},
      {":51820", false, {}},
      {"", false, {}},
      {"vpn_1.example.net:51820", false, {}},
      {std::string("vpn\0.net:51820", 14), false, {}},
      {std::string(300, 'a') + ":80", false, {}},
  };
  // A recognisable value that no row expects, so a refused text that still wrote some of the parts
  // is caught.
  const EndpointParts untouched{"untouched", "", false, false};
  for (const auto& c : cases) {
    EndpointParts parts = untouched;
    EXPECT_EQ(ParseEndpoint(c.text, parts), c.accepted) << c.text;
    EXPECT_EQ(parts, c.accepted ? c.parts : untouched) << c.text;
  }
}

TEST(IsValidIpv4Cidr, AcceptsOnlyThePlainDottedFormWithAPrefix) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Octets and prefix follow different rules: an octet may not have a leading zero, the prefix may
  // have many. The prefix 4294967328 is 2^32 + 32 and would wrap to a valid 32 in 32-bit
  // arithmetic, so this row demands an overflow check.
  constexpr Case kCases[] = {
      {"10.8.0.2/32", true},
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"10.8.0.0/24", true},
      {"10.8.0.2/032", true},                          // the prefix is read by value
      {"10.8.0.2/0000000000000000000000000032", true},  // ... however many zeros lead it
      {"010.8.0.2/32", false},                         // leading zero
      {"10.8.0.02/32", false},
      {"10.8.00.2/32", false},
      {"256.8.0.2/32", false},
      {"1000.8.0.2/32", false},
      {"10.8.0.2/33", false},
      {"10.8.0.2/4294967328", false},  // 2^32 + 32
      {"10.8.0.2", false},
      {"10.8.0.2/", false},
      {"10.8.0.2/32 ", false},
      {"10.8.0.2/32/32", false},
      {"10.8.0.2/3a", false},
      {"10.8.0/24", false},
      {"10.8.0.2.1/24", false},
      {"10.8..2/24", false},
      {"+10.8.0.2/24", false},
      {"fd00::2/128", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsValidIpv4Cidr(c.text), c.valid) << c.text;
}

TEST(IsUlaHostAddress, AcceptsOnlyUniqueLocalHostAddresses) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The range fc00::/7 fixes the top seven bits, 1111110, so a first byte of fc or fd is in it. fb
  // is 11111011 and fe is 11111110, the neighbours on either side. The prefix must be the whole
  // text 128: /1280 begins with it and is still refused.
  constexpr Case kCases[] = {
      {"fd00::2/128", true},
      {"fc00::1/128", true},
      {"FDFF:1234::abcd/128", true},
      {"fe00::1/128", false},  // just past fc00::/7
      {"fb00::1/128", false},
      {"2001:db8::2/128", false},
      {"fd00::2/64", false},
      {"fd00::2/1280", false},
      {"fd00::2", false},
      {"fd00::2/128 ", false},
      {"10.8.0.2/128", false},
      {"/128", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsUlaHostAddress(c.text), c.valid) << c.text;
}

// The base that the rows alter: IPv4 only and accepted as it is. The single address must also be
// the first of the list, so a change to one usually needs the other.
WireGuardConnectRequest ValidRequest() {
  WireGuardConnectRequest request;
  request.address = "10.8.0.2/32";
  request.addresses = {request.address};
  request.dns = {"10.8.0.1"};
  request.server_public_key = kServerKey;
  request.endpoint = "vpn.example.net:51820";
  request.allowed_ips = {"0.0.0.0/0"};
  return request;
}

// Both changes belong together: a second address is accepted only along with exactly these two
// routes in this order, as the refused dual stack rows show.
void MakeDualStack(WireGuardConnectRequest& r) {
  r.addresses.push_back("fd00::2/128");
  r.allowed_ips = {"0.0.0.0/0", "::/0"};
}

TEST(ValidateConnectRequest, HoldsEveryRequestToTheRules) {
  struct Case {
    std::string_view name;
    std::function<void(WireGuardConnectRequest&)> change;
    bool valid;
  };
  // Each row changes a valid request, mostly in one respect, so a refusal points at one rule.
  // Limits are tested on both sides: 8 and 9 DNS servers, 16 and 17 allowed ranges, 96 and 97
  // characters. The accepted run of 96 ones shows that an allowed range is checked for its
  // characters and length here, not for being a real network.
  const Case cases[] = {
      {"as sent", [](auto&) {}, true},
      {"dual stack", MakeDualStack, true},
      {"IPv6 endpoint", [](auto& r) { r.endpoint = "[2001:db8::1]:51820"; }, true},
      {"8 DNS servers", [](auto& r) { r.dns = Repeat("2001:db8::53", 8); }, true},
      {"9 DNS servers", [](auto& r) { r.dns = Repeat("10.8.0.1", 9); }, false},
      {"no DNS server", [](auto& r) { r.dns.clear(); }, false},
      {"DNS server by name", [](auto& r) { r.dns = {"dns.example.net"}; }, false},
      {"16 allowed IPs", [](auto& r) { r.allowed_ips = Repeat("10.0.0.0/8", 16); }, true},
      {"17 allowed IPs", [](auto& r) { r.allowed_ips = Repeat("10.0.0.0/8", 17); }, false},
      {"no allowed IP", [](auto& r) { r.allowed_ips.clear(); }, false},
      {"allowed IP of 96", [](auto& r) { r.allowed_ips = {std::string(96, '1')}; }, true},
      {"allowed IP of 97", [](auto& r) { r.allowed_ips = {std::string(97, '1')}; }, false},
      {"allowed IP with a space", [](auto& r) { r.allowed_ips = {"10.0.0.0/8 "}; }, false},
      {"allowed IP with g", [](auto& r) { r.allowed_ips = {"fg::/64"}; }, false},
      {"address without prefix", [](auto& r) { r.address = r.addresses[0] = "10.8.0.2"; }, false},
      {"first address differs", [](auto& r) { r.addresses = {"10.8.0.3/32"}; }, false},
      {"no address", [](auto& r) { r.addresses.clear(); }, false},
      {"three addresses",
       [](auto& r) {
         MakeDualStack(r);
         r.addresses.push_back("fd00::3/128");
       },
       false},
      {"endpoint without port", [](auto& r) { r.endpoint = "vpn.example.net"; }, false},
      {"endpoint of digits", [](auto& r) { r.endpoint = "1.2.3:51820"; }, false},
      {"server key not canonical",
       [](auto& r) { r.server_public_key.replace(42, 1, "l"); }, false},
      {"dual stack, global IPv6",
       [](auto& r) {
         MakeDualStack(r);
         r.addresses[1] = "2001:db8::2/128";
       },
       false},
      {"dual stack, /64",
       [](auto& r) {
         MakeDualStack(r);
         r.addresses[1] = "fd00::2/64";
       },
       false},
      {"dual stack, IPv4 route only",
       [](auto& r) {
         MakeDualStack(r);
         r.allowed_ips = {"0.0.0.0/0"};
       },
       false},
      {"dual stack, routes swapped",
       [](auto& r) {
         MakeDualStack(r);
         r.allowed_ips = {"::/0", "0.0.0.0/0"};
       },
       false},
      {"one address, both default routes",
       [](auto& r) { r.allowed_ips = {"0.0.0.0/0", "::/0"}; }, false},
      {"one address, any pair ending in ::/0",
       [](auto& r) { r.allowed_ips = {"10.0.0.0/8", "::/0"}; }, false},
      // Only the two-entry shape is refused with one address.
      {"one address, ::/0 alone", [](auto& r) { r.allowed_ips = {"::/0"}; }, true},
      {"one address, ::/0 first",
       [](auto& r) { r.allowed_ips = {"::/0", "0.0.0.0/0"}; }, true},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no change carries over into the next.
    WireGuardConnectRequest request = ValidRequest();
    c.change(request);
    EXPECT_EQ(ValidateConnectRequest(request, kPrivateKey), c.valid) << c.name;
  }
  // The private key isn't part of the request and is checked through its own argument. Both cuts
  // leave 43 characters, the first without the padding and the second without the first character.
  EXPECT_FALSE(ValidateConnectRequest(ValidRequest(), kPrivateKey.substr(0, 43)));
  EXPECT_FALSE(ValidateConnectRequest(ValidRequest(), kServerKey.substr(1)));
}

// Holds just the required keys. The address list and the three protection switches are left out,
// so tests that add nothing see their defaults.
TypedValueMap ConnectArguments() {
  return TypedValueMap{
      {"address", "10.8.0.2/32"},
      {"serverPublicKey", TypedValue(kServerKey)},
      {"endpoint", "vpn.example.net:51820"},
      {"dns", TypedValueList{"10.8.0.1", "2001:db8::53"}},
      {"allowedIps", TypedValueList{"0.0.0.0/0"}},
  };
}

TEST(ParseWireGuardConnectRequest, ReadsEveryKeyAndDefaultsTheAddresses) {
  TypedValueMap arguments = ConnectArguments();
  arguments.insert_or_assign("killSwitch", false);
  WireGuardConnectRequest request;
  ASSERT_TRUE(ParseWireGuardConnectRequest(TypedValue(arguments), request));
  EXPECT_EQ(request.address, "10.8.0.2/32");
  // Without an "addresses" key the list is made from the single address.
  EXPECT_EQ(request.addresses, std::vector<std::string>{"10.8.0.2/32"});
  EXPECT_EQ(request.server_public_key, kServerKey);
  EXPECT_EQ(request.endpoint, "vpn.example.net:51820");
  EXPECT_EQ(request.dns, (std::vector<std::string>{"10.8.0.1", "2001:db8::53"}));
  EXPECT_EQ(request.allowed_ips, std::vector<std::string>{"0.0.0.0/0"});
  // The order is kill switch, DNS protection, WebRTC protection; the two that weren't given stay
  // on.
  EXPECT_EQ(request.settings, (NetworkProtectionSettings{false, true, true}));
  EXPECT_TRUE(ValidateConnectRequest(request, kPrivateKey));

  // The same request is filled a second time, so this also shows that the old list is replaced and
  // not added to.
  arguments.insert_or_assign("addresses", TypedValueList{"10.8.0.2/32", "fd00::2/128"});
  ASSERT_TRUE(ParseWireGuardConnectRequest(TypedValue(arguments), request));
  EXPECT_EQ(request.addresses, (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128"}));
}

TEST(ParseWireGuardConnectRequest, RefusesAnyMissingOrMistypedKeyAndKeepsTheOutput) {
  struct Case {
    std::string_view name;
    std::function<TypedValue()> arguments;
  };
  const auto without = [](std::string_view key) {
    TypedValueMap map = ConnectArguments();
    // The key must be in the map, since erasing the end iterator is undefined; the rows name only
    // keys that ConnectArguments sets.
    map.erase(map.find(key));
    return TypedValue(map);
  };
  const auto with = [](std::string_view key, TypedValue value) {
    TypedValueMap map = ConnectArguments();
    // Replaces a value or adds a new key, which the rows for "addresses" rely on because the base
    // map has none.
    map.insert_or_assign(TypedValue(key), std::move(value));
    return TypedValue(map);
  };
  // An optional key may be missing but not malformed: "addresses" given as null is refused,
  // although leaving it out is fine. One wrong item is enough to refuse a whole list.
  const Case cases[] = {
      {"null", [] { return TypedValue(); }},
      {"list", [] { return TypedValue(TypedValueList{TypedValue(ConnectArguments())}); }},
      {"no address", [&] { return without("address"); }},
      {"no serverPublicKey", [&] { return without("serverPublicKey"); }},
      {"no endpoint", [&] { return without("endpoint"); }},
      {"no dns", [&] { return without("dns"); }},
      {"no allowedIps", [&] { return without("allowedIps"); }},
      {"address as a number", [&] { return with("address", int32_t{1}); }},
      {"endpoint as a list", [&] { return with("endpoint", TypedValueList{"a:1"}); }},
      {"dns with a number", [&] { return with("dns", TypedValueList{"10.8.0.1", int32_t{1}}); }},
      {"allowedIps as a string", [&] { return with("allowedIps", "0.0.0.0/0"); }},
      {"addresses null", [&] { return with("addresses", TypedValue()); }},
      {"addresses with a null", [&] { return with("addresses", TypedValueList{TypedValue()}); }},
  };
  for (const auto& c : cases) {
    WireGuardConnectRequest request;
    // A marker for the output: a refused parse must leave the request as it was, even when the bad
    // key is read after good ones.
    request.address = "untouched";
    EXPECT_FALSE(ParseWireGuardConnectRequest(c.arguments(), request)) << c.name;
    EXPECT_EQ(request.address, "untouched") << c.name;
    EXPECT_TRUE(request.addresses.empty()) << c.name;
  }
}

TEST(ParseProtectionSettings, OnlyTheBooleanFalseTurnsASwitchOff) {
  struct Case {
    std::string_view name;
    TypedValueMap arguments;
    NetworkProtectionSettings settings;
  };
  // Doubt leaves protection on. The number 0, the text "false", null and a key in the wrong case
  // don't count as false, so a mistake in the arguments can't silently turn a switch off.
  const Case cases[] = {
      {"none given", {}, {true, true, true}},
      {"all false",
       {{"killSwitch", false}, {"dnsProtection", false}, {"webRtcProtection", false}},
       {false, false, false}},
      {"kill switch off", {{"killSwitch", false}}, {false, true, true}},
      {"DNS off", {{"dnsProtection", false}, {"killSwitch", true}}, {true, false, true}},
      {"WebRTC off", {{"webRtcProtection", false}}, {true, true, false}},
      {"not booleans",
       {{"killSwitch", int32_t{0}}, {"dnsProtection", "false"}, {"webRtcProtection", TypedValue()}},
       {true, true, true}},
      {"wrong case", {{"killswitch", false}}, {true, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProtectionSettings(c.arguments), c.settings) << c.name;
}

}  // namespace
}  // namespace kivovpn::wireguard
