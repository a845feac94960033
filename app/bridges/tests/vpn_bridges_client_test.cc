// Both tunnel wrappers against the desktop client's real VPN channels on their tests' fixture: a
// real store, a real broker connection over a scripted machine and a transactor that records what
// reaches the broker. Without a broker the client answers itself; with one, the maps the module
// builds arrive at the broker as they were sent.
#include <gtest/gtest.h>

#include "app/bridges/openvpn_bridge.h"
#include "app/bridges/tests/bridge_outcome.h"
#include "app/bridges/wireguard_bridge.h"
#include "windows/runner/client/vpn/openvpn_channel.h"
#include "windows/runner/client/vpn/tests/vpn_channel_fixture.h"
#include "windows/runner/client/vpn/wireguard_channel.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using testing::Outcome;
using testing::Texts;

// Both wrappers are given this one account name, and the repeated calls below pass it again, so a
// stored key or request has to be found under the same name.
constexpr char kAccount[] = "account-7_B";
constexpr char kDevice[] = "device_1";

class VpnBridgesClientTest : public client::vpn::testing::VpnChannelFixture {
 protected:
  // Only the most derived SetUp is run by the test framework, so the base fixture's must be called
  // by hand, and first, before anything here relies on it.
  void SetUp() override {
    VpnChannelFixture::SetUp();
    testing::RequireCoreApplication();
  }

  // Declaration order counts here. The channels take messenger_ and Environment() from the base
  // fixture, which is built before them, and the two bridges keep a reference to client_, so
  // client_ must be declared before them and be destroyed after them.
  client::vpn::WireGuardChannel wireguard_channel_{messenger_.host(), Environment()};
  client::vpn::OpenVpnChannel openvpn_channel_{messenger_.host(), Environment(), [] { return true; }};
  ChannelClient client_{messenger_.app()};
  WireGuardBridge wireguard_{client_};
  OpenVpnBridge openvpn_{client_};
};

TEST_F(VpnBridgesClientTest, WithoutABrokerTheClientAnswersItself) {
  Set(client::vpn::testing::Machine::kNoBrokerTunnelStopped);
  // The casts give the braced list a single element type; two different pointer types would not
  // deduce. The calls in the loop belong to the shared base, but each object sends them on its own
  // channel.
  for (TunnelBridge* bridge : {static_cast<TunnelBridge*>(&wireguard_),
                               static_cast<TunnelBridge*>(&openvpn_)}) {
    EXPECT_FALSE(testing::RunTask(bridge->IsConnected()));
    EXPECT_FALSE(testing::RunTask(bridge->IsNetworkProtectionActive()));
    EXPECT_FALSE(testing::RunTask(bridge->Reconnect()));
    // This is stricter than the boolean checks above: a null answer would throw a FormatError in
    // NetworkProtectionStatus(), so passing means that a map arrived and that it parsed to the
    // default status.
    EXPECT_EQ(testing::RunTask(bridge->NetworkProtectionStatus()), (NetworkProtectionStatus{}));
    EXPECT_EQ(Outcome(bridge->Disconnect()), "done");
  }
  EXPECT_EQ(testing::RunTask(wireguard_.ResolveApiAddresses()), std::vector<std::string>{});
  EXPECT_TRUE(testing::RunTask(openvpn_.IsAvailable()));

  testing::RunTask(wireguard_.PrepareIdentityForAccount(kAccount));
  const std::string key = testing::RunTask(wireguard_.GetOrCreatePublicKey(kAccount));
  // A WireGuard public key is 32 bytes. Base64 turns each 3 bytes into 4 characters, so 32 bytes
  // need 11 groups, or 44 characters; the last group holds only 2 bytes, which leaves exactly one
  // '=' at the end.
  EXPECT_EQ(key.size(), 44u) << key;
  EXPECT_EQ(key.back(), '=');
  // The second call must return the key made by the first: a fresh key pair for each call would
  // give different text.
  EXPECT_EQ(testing::RunTask(wireguard_.GetOrCreatePublicKey(kAccount)), key);

  const std::string request = testing::RunTask(openvpn_.GetOrCreateCsr(kAccount, kDevice));
  // The request is PEM text, and the line break after the closing marker is part of the expected
  // value.
  EXPECT_TRUE(request.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << request;
  EXPECT_TRUE(request.ends_with("-----END CERTIFICATE REQUEST-----\n")) << request;
  EXPECT_EQ(testing::RunTask(openvpn_.GetOrCreateCsr(kAccount, kDevice)), request);
  // Asking again returns the same request, while a renewal has to produce a new one. A RenewCsr
  // that handed back what was stored would fail here.
  EXPECT_NE(testing::RunTask(openvpn_.RenewCsr(kAccount, kDevice)), request);

  // Checked last so that it covers every call above: none of the answers may have come through the
  // broker.
  EXPECT_TRUE(transactor_.calls.empty());
}

TEST_F(VpnBridgesClientTest, ABrokersMapsArriveExactly) {
  Set(client::vpn::testing::Machine::kBrokerRunning);
  // Both address families are filled in so that lists of two entries are compared in order.
  // ip_families has no key of its own in the map expected for wireguard.connect, and as maps are
  // compared whole, an extra key would fail the case.
  DeviceConfiguration configuration;
  configuration.device_id = "dev-1";
  configuration.address = "10.64.0.2/32";
  configuration.addresses = {"10.64.0.2/32", "fd00:6::2/128"};
  configuration.dns = {"10.64.0.1", "fd00:6::1"};
  configuration.allowed_ips = {"0.0.0.0/0", "::/0"};
  configuration.server_public_key = "K7Z0bV0pLkZkq8cG3r6m0e2vS9Yw1fQ4uH5jN8xT2aE=";
  configuration.endpoint = "198.51.100.7:51820";
  configuration.ip_families = {IpFamily::kIpv4, IpFamily::kIpv6};

  // Not every field is passed on: the map expected for openvpn.importAndConnect has no key for
  // device_id, and instead of the list of families it has ipv6Enabled, which is true here.
  OpenVpnActivation activation;
  activation.device_id = "dev-2";
  activation.endpoint = "198.51.100.8";
  activation.server_name = "fr-par-1";
  activation.ciphers = {"AES-256-GCM"};
  activation.dns = {"10.8.0.1"};
  activation.address = "10.8.0.2/24";
  activation.allowed_ips = {"0.0.0.0/0", "::/0"};
  activation.addresses = {"10.8.0.2/24", "fd00:8::2/64"};
  activation.ip_families = {IpFamily::kIpv4, IpFamily::kIpv6};
  activation.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  activation.ca_certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";
  const std::string client_key =
      "-----BEGIN OpenVPN tls-crypt-v2 client key-----\nAAAA\n"
      "-----END OpenVPN tls-crypt-v2 client key-----\n";
  // The activation holds this key as bytes while the broker's map carries it as text. The string
  // is kept in client_key so the expected map can compare against the original characters, line
  // breaks included.
  activation.tls_crypt_v2_client_key = platform::SecretBytes(client_key.begin(), client_key.end());

  // The two wrappers get opposite switches, and neither set equals the default of three times
  // true. Switches that were shared between the wrappers, or never stored, would therefore show in
  // the maps below. Nothing is sent at this point.
  wireguard_.ConfigureNetworkProtection(true, false, true);
  openvpn_.ConfigureNetworkProtection(false, true, false);
  // The call is wrapped in a function because a QCoro task starts running as soon as it is
  // created. Building the tasks in the table would send all four calls before the loop has counted
  // anything.
  struct Case {
    std::string operation;  // as the broker names it
    std::function<QCoro::Task<>()> run;
    TypedValue arguments;
  };
  // Each operation is the channel method with the tunnel's name in front: "prepareConnection" sent
  // by the WireGuard wrapper arrives as "wireguard.prepareConnection". The lambdas capture by
  // reference, so configuration and activation must outlive the table.
  const std::vector<Case> cases = {
      {"wireguard.prepareConnection", [&] { return wireguard_.PrepareNetworkProtection(); },
       TypedValueMap{{"killSwitch", true}, {"dnsProtection", false}, {"webRtcProtection", true}}},
      {"wireguard.connect", [&] { return wireguard_.Connect(configuration); },
       TypedValueMap{{"deviceId", "dev-1"},
                     {"address", "10.64.0.2/32"},
                     {"addresses", Texts({"10.64.0.2/32", "fd00:6::2/128"})},
                     {"dns", Texts({"10.64.0.1", "fd00:6::1"})},
                     {"serverPublicKey", "K7Z0bV0pLkZkq8cG3r6m0e2vS9Yw1fQ4uH5jN8xT2aE="},
                     {"endpoint", "198.51.100.7:51820"},
                     {"allowedIps", Texts({"0.0.0.0/0", "::/0"})},
                     {"killSwitch", true},
                     {"dnsProtection", false},
                     {"webRtcProtection", true}}},
      {"openvpn.prepareConnection", [&] { return openvpn_.PrepareNetworkProtection(); },
       TypedValueMap{{"killSwitch", false}, {"dnsProtection", true}, {"webRtcProtection", false}}},
      {"openvpn.importAndConnect", [&] { return openvpn_.ImportAndConnect(activation); },
       TypedValueMap{{"certificatePem", activation.certificate_pem},
                     {"caCertificatePem", activation.ca_certificate_pem},
                     {"tlsCryptV2ClientKey", client_key},
                     {"endpoint", "198.51.100.8"},
                     {"dns", Texts({"10.8.0.1"})},
                     {"address", "10.8.0.2/24"},
                     {"addresses", Texts({"10.8.0.2/24", "fd00:8::2/64"})},
                     {"allowedIps", Texts({"0.0.0.0/0", "::/0"})},
                     {"ipv6Enabled", true},
                     {"serverName", "fr-par-1"},
                     {"remoteCertTlsServer", true},
                     {"ciphers", Texts({"AES-256-GCM"})},
                     {"killSwitch", false},
                     {"dnsProtection", true},
                     {"webRtcProtection", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const size_t before = transactor_.calls.size();
    testing::RunTask(c.run());
    // One wrapper call must make exactly one broker call. This is an ASSERT because back() below
    // would otherwise read an earlier case's call, or an empty list.
    ASSERT_EQ(transactor_.calls.size(), before + 1);
    const client::vpn::testing::ForwardedCall& call = transactor_.calls.back();
    EXPECT_EQ(call.method, c.operation);
    EXPECT_EQ(call.start, client::broker::BrokerStart::kAllowed);
    // Key-ordered maps: equal maps hold the same keys with the same values.
    EXPECT_EQ(call.arguments, c.arguments);
  }

  // The recording broker answers every call with a text: where a boolean or a map is expected,
  // that is a type error, not false.
  EXPECT_EQ(Outcome(wireguard_.IsConnected()), "type error");
  // A text is told apart from a missing status here: null would end in a FormatError, but a value
  // that is not a map is already refused as a type error while the answer is being read.
  EXPECT_EQ(Outcome(openvpn_.NetworkProtectionStatus()), "type error");
}

}  // namespace
}  // namespace kivovpn::app
