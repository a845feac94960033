// The three channel wrappers on scripted ends of a real messenger: what each answer becomes (null
// booleans false, null values the fixed failures, mistyped answers type errors, the desktop
// client's errors passed on untouched), the exact argument maps, and the window calls that must
// not fail while the window or tray may be gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/bridges/openvpn_bridge.h"
#include "app/bridges/tests/bridge_outcome.h"
#include "app/bridges/window_bridge.h"
#include "app/bridges/wireguard_bridge.h"
#include "app/runtime/completion.h"
#include "app/runtime/testing/scripted_channel_end.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using testing::Outcome;
using testing::Texts;
using testing::ScriptedAnswer;
using testing::ScriptedChannelEnd;

// The name expected when the desktop client gives no usable one. The version comes from the
// build's macro, so the expectation follows the project version without an edit here.
const std::string kFallbackName = std::string("KivoVPN ") + KIVOVPN_PROJECT_VERSION + " -- Linux";

// Puts real bridges and a real client on one side of a messenger pair, and one scripted end per
// channel on the other. A test scripts an answer by method name, runs a bridge call, then checks
// the result or the calls the end recorded. GoogleTest builds a new fixture for each test, so
// scripts, recorded calls and protection switches do not carry over from one test to the next.
class BridgesTest : public ::testing::Test {
 protected:
  // Qt's event loop needs an application object, and the tests turn that loop while they wait for
  // answers.
  BridgesTest() { testing::RequireCoreApplication(); }

  // Declared first because the client and the scripted ends are built from it; members are
  // destroyed in reverse order, so it also outlives them.
  engine::MessengerPair pair_;
  ChannelClient client_{pair_.app()};
  ScriptedChannelEnd wireguard_end_{pair_, kWireGuardChannel};
  ScriptedChannelEnd openvpn_end_{pair_, kOpenVpnChannel};
  ScriptedChannelEnd window_end_{pair_, kWindowChannel};
  // The three bridges share the one client and so come after it.
  WireGuardBridge wireguard_{client_};
  OpenVpnBridge openvpn_{client_};
  WindowBridge window_{client_};
};

// Each row scripts one answer, makes the matching call and compares the outcome as text. Null
// becomes false for a boolean call and a fixed state or format error where a value is required.
// Another type is a type error with no conversion: neither the text "true" nor the number 1 passes
// for a boolean. An error answer keeps its code and message.
TEST_F(BridgesTest, AnswersBecomeTypedResultsOrTheirFixedFailures) {
  // Active with phase "tunnel" is a consistent pair. The entry "ownedByAnotherUser" is left out,
  // so the row that uses this map also shows that its absence reads as false.
  const TypedValue status = TypedValueMap{{"active", true}, {"killSwitch", false}, {"phase", "tunnel"}};
  const ScriptedAnswer denied = ScriptedAnswer::Error("access_denied", "Denied.");
  struct Case {
    ScriptedChannelEnd* end;
    std::string method;
    ScriptedAnswer answer;
    // Held as a function because the call may start no earlier than its answer has been scripted,
    // which happens in the loop below.
    std::function<std::string()> run;
    std::string expected;
  };
  const auto value = ScriptedAnswer::Value;
  const std::vector<Case> cases = {
      {&wireguard_end_, "isConnected", value(nullptr), [&] { return Outcome(wireguard_.IsConnected()); }, "false"},
      {&wireguard_end_, "isConnected", value(true), [&] { return Outcome(wireguard_.IsConnected()); }, "true"},
      {&wireguard_end_, "isConnected", value("true"), [&] { return Outcome(wireguard_.IsConnected()); }, "type error"},
      {&wireguard_end_, "reconnect", value(nullptr), [&] { return Outcome(wireguard_.Reconnect()); }, "false"},
      {&wireguard_end_, "isNetworkProtectionActive", value(int32_t{1}),
       [&] { return Outcome(wireguard_.IsNetworkProtectionActive()); }, "type error"},
      {&openvpn_end_, "isNetworkProtectionActive", value(nullptr),
       [&] { return Outcome(openvpn_.IsNetworkProtectionActive()); }, "false"},
      {&openvpn_end_, "isAvailable", value(nullptr), [&] { return Outcome(openvpn_.IsAvailable()); }, "false"},
      {&openvpn_end_, "isAvailable", value(true), [&] { return Outcome(openvpn_.IsAvailable()); }, "true"},
      {&openvpn_end_, "reconnect", value(true), [&] { return Outcome(openvpn_.Reconnect()); }, "true"},
      {&window_end_, "isLaunchAtStartupEnabled", value(nullptr),
       [&] { return Outcome(window_.IsLaunchAtStartupEnabled()); }, "false"},
      {&window_end_, "isLaunchAtStartupEnabled", value(TypedValueList{}),
       [&] { return Outcome(window_.IsLaunchAtStartupEnabled()); }, "type error"},

      {&wireguard_end_, "getOrCreatePublicKey", value(nullptr),
       [&] { return Outcome(wireguard_.GetOrCreatePublicKey("acc")); },
       "state error: Clé publique WireGuard indisponible."},
      {&wireguard_end_, "getOrCreatePublicKey", value("cHVi"),
       [&] { return Outcome(wireguard_.GetOrCreatePublicKey("acc")); }, "\"cHVi\""},
      {&wireguard_end_, "getOrCreatePublicKey", value(std::vector<uint8_t>{1}),
       [&] { return Outcome(wireguard_.GetOrCreatePublicKey("acc")); }, "type error"},
      {&openvpn_end_, "getOrCreateCsr", value(nullptr),
       [&] { return Outcome(openvpn_.GetOrCreateCsr("acc", "dev")); },
       "state error: CSR OpenVPN indisponible."},
      {&openvpn_end_, "renewCsr", value(nullptr), [&] { return Outcome(openvpn_.RenewCsr("acc", "dev")); },
       "state error: CSR OpenVPN indisponible."},
      {&openvpn_end_, "renewCsr", value("PEM"), [&] { return Outcome(openvpn_.RenewCsr("acc", "dev")); },
       "\"PEM\""},

      {&wireguard_end_, "networkProtectionStatus", value(nullptr),
       [&] { return Outcome(wireguard_.NetworkProtectionStatus()); }, "format error: État réseau absent."},
      {&openvpn_end_, "networkProtectionStatus", value(nullptr),
       [&] { return Outcome(openvpn_.NetworkProtectionStatus()); }, "format error: État réseau absent."},
      {&wireguard_end_, "networkProtectionStatus", value(status),
       [&] { return Outcome(wireguard_.NetworkProtectionStatus()); },
       "active=true killSwitch=false ownedByAnotherUser=false"},
      {&wireguard_end_, "networkProtectionStatus", value("inactive"),
       [&] { return Outcome(wireguard_.NetworkProtectionStatus()); }, "type error"},
      {&openvpn_end_, "networkProtectionStatus", value(TypedValueMap{{"active", true}}),
       [&] { return Outcome(openvpn_.NetworkProtectionStatus()); },
       "format error: État de protection réseau invalide."},

      {&wireguard_end_, "resolveApiAddresses", value(nullptr),
       [&] { return Outcome(wireguard_.ResolveApiAddresses()); },
       "format error: État du résolveur VPN inconnu."},
      {&wireguard_end_, "resolveApiAddresses", value(TypedValueList{}),
       [&] { return Outcome(wireguard_.ResolveApiAddresses()); }, "[]"},
      {&wireguard_end_, "resolveApiAddresses", value(Texts({"203.0.113.4", "2001:db8::4"})),
       [&] { return Outcome(wireguard_.ResolveApiAddresses()); }, "[203.0.113.4,2001:db8::4]"},
      {&wireguard_end_, "resolveApiAddresses", value(TypedValueList{"203.0.113.4", int32_t{4}}),
       [&] { return Outcome(wireguard_.ResolveApiAddresses()); }, "type error"},
      {&wireguard_end_, "resolveApiAddresses", value("203.0.113.4"),
       [&] { return Outcome(wireguard_.ResolveApiAddresses()); }, "type error"},

      // What a call that returns nothing was answered with does not matter; failures do.
      {&wireguard_end_, "disconnect", value("from the broker"), [&] { return Outcome(wireguard_.Disconnect()); }, "done"},
      {&wireguard_end_, "disconnect", denied, [&] { return Outcome(wireguard_.Disconnect()); },
       "channel error access_denied: Denied."},
      {&openvpn_end_, "deleteProfile", denied, [&] { return Outcome(openvpn_.DeleteProfile()); },
       "channel error access_denied: Denied."},
      {&openvpn_end_, "suspendForMigration", ScriptedAnswer::NotImplemented(),
       [&] { return Outcome(openvpn_.SuspendForMigration()); }, "missing handler"},
      {&wireguard_end_, "resetIdentity", ScriptedAnswer::None(),
       [&] { return Outcome(wireguard_.ResetIdentity()); }, "channel error no_reply: The method handler ended without answering."},
      {&window_end_, "quit", denied, [&] { return Outcome(window_.Quit()); },
       "channel error access_denied: Denied."},
      {&window_end_, "setLaunchAtStartup", ScriptedAnswer::Error("startup_update_failed", ""),
       [&] { return Outcome(window_.SetLaunchAtStartup(true)); }, "channel error startup_update_failed: "},
  };
  // Several rows script the same method on the same end, "isConnected" for one with null, true and
  // a text, so the loop relies on a later script taking the place of the earlier one.
  for (const Case& c : cases) {
    // All rows fail at the same expectation, so this trace is what tells them apart.
    SCOPED_TRACE(c.method + " -> " + c.expected);
    c.end->Script(c.method, c.answer);
    EXPECT_EQ(c.run(), c.expected);
  }
}

// The outcome text used in the table above leaves out an error's details; here the code, message
// and details are each compared.
TEST_F(BridgesTest, TheDesktopClientsErrorReachesTheCallerWhole) {
  const TypedValue details = TypedValueMap{{"win32_error", int64_t{1722}}};
  wireguard_end_.Script("connect", ScriptedAnswer::Error("runtime_status_unavailable",
                                                        "Windows could not read the VPN runtime status.",
                                                        details));
  try {
    // An empty configuration is enough, since the scripted error decides the outcome whatever the
    // arguments are.
    testing::RunTask(wireguard_.Connect(DeviceConfiguration{}));
    // Reached if the call returns normally. Without it, a swallowed error would skip the catch
    // block and the test would pass with nothing checked.
    ADD_FAILURE() << "the error was lost";
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "runtime_status_unavailable");
    EXPECT_EQ(error.message(), "Windows could not read the VPN runtime status.");
    EXPECT_EQ(error.details(), details);
  }
}

// Compares whole argument maps, so an entry that is missing, added or renamed fails as much as a
// wrong value does. The rows run in order and share the bridges, whose protection switches keep
// what an earlier row configured.
TEST_F(BridgesTest, SendsEachMethodsExactArguments) {
  for (ScriptedChannelEnd* end : {&wireguard_end_, &openvpn_end_, &window_end_}) {
    for (const char* method :
         {"prepareConnection", "getOrCreatePublicKey", "prepareIdentityForAccount",
          "recreateIdentityForAccount", "resetIdentity", "connect", "disconnect", "getOrCreateCsr",
          "renewCsr", "importAndConnect", "setTrayAvailable", "showNotification",
          "setLaunchAtStartup", "getDeviceName"}) {
      // Every end gets every method, including those its bridge does not call, to keep the setup
      // to one loop. The text "x" suits them all: the calls without a result ignore it, and the
      // key and certificate request calls return it.
      end->Script(method, ScriptedAnswer::Value("x"));
    }
  }
  DeviceConfiguration configuration;
  configuration.device_id = "dev-1";
  configuration.address = "10.64.0.2/32";
  // With a list given, the list is sent as it stands next to the single address. The activation
  // below leaves its list empty, which covers the other case.
  configuration.addresses = {"10.64.0.2/32", "fd00::2/128"};
  configuration.dns = {"10.64.0.1"};
  configuration.allowed_ips = {"0.0.0.0/0", "::/0"};
  configuration.server_public_key = "c2VydmVy";
  configuration.endpoint = "198.51.100.7:51820";
  OpenVpnActivation activation;
  // Set although the expected map for "importAndConnect" has no device entry: the exact comparison
  // shows that the bridge does not send it.
  activation.device_id = "dev-2";
  activation.endpoint = "198.51.100.8";
  activation.server_name = "fr-par-1";
  activation.ciphers = {"AES-256-GCM", "CHACHA20-POLY1305"};
  activation.dns = {"10.8.0.1"};
  activation.address = "10.8.0.2/24";
  activation.remote_cert_tls_server = false;
  activation.allowed_ips = {"0.0.0.0/0"};
  // IPv4 alone is not dual-stack, hence "ipv6Enabled" false in the expected map.
  activation.ip_families = {IpFamily::kIpv4};
  activation.certificate_pem = "CERT";
  activation.ca_certificate_pem = "CA";
  const std::string client_key = "-----BEGIN OpenVPN tls-crypt-v2 client key-----";
  // Held as secret bytes here but expected as a text in the arguments, so the row also checks that
  // the key's bytes cross unchanged.
  activation.tls_crypt_v2_client_key = platform::SecretBytes(client_key.begin(), client_key.end());

  struct Case {
    ScriptedChannelEnd* end;
    std::string method;
    std::function<QCoro::Task<>()> run;
    // Null stands for a call made without arguments, as in "resetIdentity" and "disconnect".
    TypedValue arguments;
  };
  // Row order matters. The first row expects all three WireGuard switches on, so it must run
  // before anything configures that bridge. The later "importAndConnect" row configures nothing
  // and expects the false, true, false set in the second row, although WireGuard was given true,
  // false, true in between: each bridge keeps its own switches.
  const std::vector<Case> cases = {
      {&wireguard_end_, "prepareConnection", [&] { return wireguard_.PrepareNetworkProtection(); },
       TypedValueMap{{"killSwitch", true}, {"dnsProtection", true}, {"webRtcProtection", true}}},
      {&openvpn_end_, "prepareConnection",
       [&] {
         // Sends nothing by itself; the switches travel with the next call that carries them, so
         // the recorded call count still grows by one.
         openvpn_.ConfigureNetworkProtection(false, true, false);
         return openvpn_.PrepareNetworkProtection();
       },
       TypedValueMap{{"killSwitch", false}, {"dnsProtection", true}, {"webRtcProtection", false}}},
      {&wireguard_end_, "prepareIdentityForAccount",
       [&] { return wireguard_.PrepareIdentityForAccount("acc-1"); }, TypedValueMap{{"accountId", "acc-1"}}},
      {&wireguard_end_, "recreateIdentityForAccount",
       [&] { return wireguard_.RecreateIdentityForAccount("acc-2"); }, TypedValueMap{{"accountId", "acc-2"}}},
      {&wireguard_end_, "resetIdentity", [&] { return wireguard_.ResetIdentity(); }, nullptr},
      {&wireguard_end_, "disconnect", [&] { return wireguard_.Disconnect(); }, nullptr},
      {&wireguard_end_, "connect",
       [&] {
         wireguard_.ConfigureNetworkProtection(true, false, true);
         return wireguard_.Connect(configuration);
       },
       TypedValueMap{{"deviceId", "dev-1"},
                     {"address", "10.64.0.2/32"},
                     {"addresses", Texts({"10.64.0.2/32", "fd00::2/128"})},
                     {"dns", Texts({"10.64.0.1"})},
                     {"serverPublicKey", "c2VydmVy"},
                     {"endpoint", "198.51.100.7:51820"},
                     {"allowedIps", Texts({"0.0.0.0/0", "::/0"})},
                     {"killSwitch", true},
                     {"dnsProtection", false},
                     {"webRtcProtection", true}}},
      {&openvpn_end_, "importAndConnect", [&] { return openvpn_.ImportAndConnect(activation); },
       TypedValueMap{{"certificatePem", "CERT"},
                     {"caCertificatePem", "CA"},
                     {"tlsCryptV2ClientKey", client_key},
                     {"endpoint", "198.51.100.8"},
                     {"dns", Texts({"10.8.0.1"})},
                     {"address", "10.8.0.2/24"},
                     // No address list: the address alone.
                     {"addresses", Texts({"10.8.0.2/24"})},
                     {"allowedIps", Texts({"0.0.0.0/0"})},
                     {"ipv6Enabled", false},
                     {"serverName", "fr-par-1"},
                     {"remoteCertTlsServer", false},
                     {"ciphers", Texts({"AES-256-GCM", "CHACHA20-POLY1305"})},
                     {"killSwitch", false},
                     {"dnsProtection", true},
                     {"webRtcProtection", false}}},
      {&window_end_, "setTrayAvailable", [&] { return window_.SetTrayAvailable(true); },
       TypedValueMap{{"available", true}}},
      {&window_end_, "showNotification", [&] { return window_.ShowNotification("Titre", "Texte"); },
       TypedValueMap{{"title", "Titre"}, {"message", "Texte"}}},
      {&window_end_, "setLaunchAtStartup", [&] { return window_.SetLaunchAtStartup(false); },
       TypedValueMap{{"enabled", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // An end keeps its calls across rows, so the count before the call is what separates this
    // row's call from earlier ones.
    const size_t before = c.end->calls().size();
    testing::RunTask(c.run());
    // An assertion and not an expectation: it stops the test here, because with no new call the
    // last recorded one would belong to an earlier row, or there would be none to read.
    ASSERT_EQ(c.end->calls().size(), before + 1);
    EXPECT_EQ(c.end->calls().back().method, c.method);
    EXPECT_EQ(c.end->calls().back().arguments, c.arguments);
  }
  // These two return a text and so do not fit the table's function type, which returns nothing.
  // The expected "x" is the answer scripted for each method at the top.
  EXPECT_EQ(testing::RunTask(wireguard_.GetOrCreatePublicKey("acc-3")), "x");
  EXPECT_EQ(wireguard_end_.calls().back().arguments, TypedValue(TypedValueMap{{"accountId", "acc-3"}}));
  EXPECT_EQ(testing::RunTask(openvpn_.GetOrCreateCsr("acc-4", "dev-4")), "x");
  EXPECT_EQ(openvpn_end_.calls().back().arguments,
            TypedValue(TypedValueMap{{"accountId", "acc-4"}, {"deviceId", "dev-4"}}));
}

// Needs no channel, so it runs without the fixture. Exactly two entries in the order IPv4, IPv6
// count as dual-stack: the reversed pair, a repeated family, a single family and an empty list all
// give false.
TEST(OpenVpnBridgeIpv6, OnlyIpv4ThenIpv6EnablesIpv6) {
  using F = std::vector<IpFamily>;
  EXPECT_TRUE(Ipv6Enabled(F{IpFamily::kIpv4, IpFamily::kIpv6}));
  for (const F& families : {F{}, F{IpFamily::kIpv4}, F{IpFamily::kIpv6}, F{IpFamily::kIpv6, IpFamily::kIpv4},
                            F{IpFamily::kIpv4, IpFamily::kIpv6, IpFamily::kIpv6},
                            F{IpFamily::kIpv4, IpFamily::kIpv4}}) {
    EXPECT_FALSE(Ipv6Enabled(families)) << families.size();
  }
}

// Unlike the other calls that return a value, this one turns null, a wrong type, an error, a
// missing handler and no reply into the fallback name. Whitespace is trimmed at both ends and kept
// inside, as the row with the inner tab shows, and a text of nothing but whitespace counts as
// empty.
TEST_F(BridgesTest, TheDeviceNameNeverFails) {
  struct Case {
    ScriptedAnswer answer;
    std::string expected;
  };
  const Case cases[] = {
      {ScriptedAnswer::Value("  KivoVPN 1.0.17 -- Debian GNU/Linux 12 \n"),
       "KivoVPN 1.0.17 -- Debian GNU/Linux 12"},
      {ScriptedAnswer::Value("Poste\tdu bureau"), "Poste\tdu bureau"},
      {ScriptedAnswer::Value(""), kFallbackName},
      {ScriptedAnswer::Value(" \t\r\n "), kFallbackName},
      {ScriptedAnswer::Value(nullptr), kFallbackName},
      {ScriptedAnswer::Value(int32_t{5}), kFallbackName},
      {ScriptedAnswer::Error("window_unavailable", ""), kFallbackName},
      {ScriptedAnswer::NotImplemented(), kFallbackName},
      {ScriptedAnswer::None(), kFallbackName},
  };
  for (const Case& c : cases) {
    window_end_.Script("getDeviceName", c.answer);
    // Runs the task directly and not through the outcome text, so a failure that escaped would end
    // the test as an error.
    EXPECT_EQ(testing::RunTask(window_.DeviceName()), c.expected);
  }
}

// A window or tray that is gone is tolerated, while a missing handler still fails for showing the
// window and for notifications. Turning the tray off is different: when that call fails in either
// way, the bridge shows the window instead, and a failure to show it is tolerated too. A refusal
// to turn the tray on ends quietly without showing anything.
TEST_F(BridgesTest, WindowCallsSurviveAMissingWindowOrTray) {
  const ScriptedAnswer gone = ScriptedAnswer::Error("window_unavailable", "");
  const ScriptedAnswer ok = ScriptedAnswer::Value(nullptr);
  struct Case {
    std::string name;
    // One answer for each of the three methods, even where the row's call should not reach them;
    // the list of methods below then proves which were used.
    ScriptedAnswer tray, show, notification;
    std::function<QCoro::Task<>()> run;
    std::string expected;
    std::vector<std::string> methods;  // what reached the desktop client, in order
  };
  const std::vector<Case> cases = {
      {"show, window gone", ok, gone, ok, [&] { return window_.Show(); }, "done", {"show"}},
      {"show, no handler", ok, ScriptedAnswer::NotImplemented(), ok, [&] { return window_.Show(); },
       "missing handler", {"show"}},
      {"notification, tray gone", ok, ok, gone, [&] { return window_.ShowNotification("t", "m"); },
       "done", {"showNotification"}},
      {"notification, no handler", ok, ok, ScriptedAnswer::NotImplemented(),
       [&] { return window_.ShowNotification("t", "m"); }, "missing handler", {"showNotification"}},
      {"tray off refused: shown instead", gone, ok, ok, [&] { return window_.SetTrayAvailable(false); },
       "done", {"setTrayAvailable", "show"}},
      {"tray off without handler: shown instead", ScriptedAnswer::NotImplemented(), ok, ok,
       [&] { return window_.SetTrayAvailable(false); }, "done", {"setTrayAvailable", "show"}},
      {"tray off refused, window gone too", gone, gone, ok,
       [&] { return window_.SetTrayAvailable(false); }, "done", {"setTrayAvailable", "show"}},
      {"tray on refused", gone, ok, ok, [&] { return window_.SetTrayAvailable(true); }, "done",
       {"setTrayAvailable"}},
      {"tray off accepted", ok, ok, ok, [&] { return window_.SetTrayAvailable(false); }, "done",
       {"setTrayAvailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three are scripted again for each row, so that no answer is left over from the row
    // before.
    window_end_.Script("setTrayAvailable", c.tray);
    window_end_.Script("show", c.show);
    window_end_.Script("showNotification", c.notification);
    const size_t before = window_end_.calls().size();
    EXPECT_EQ(Outcome(c.run()), c.expected);
    // Checks order as well as content: for a refused "tray off", "setTrayAvailable" has to come
    // before "show". A call that should not have been made shows up as an extra entry.
    std::vector<std::string> methods;
    for (size_t i = before; i < window_end_.calls().size(); ++i) {
      methods.push_back(window_end_.calls()[i].method);
    }
    EXPECT_EQ(methods, c.methods);
  }
}

// Two known events are held open inside the handler while an unknown one is sent, which shows that
// the reply to an event waits for its handler and that waiting events do not block other replies.
TEST_F(BridgesTest, ConnectivityEventsAreAnsweredOnceTheHandlerEnded) {
  std::vector<WindowsConnectivityEvent> events;
  Completion release;
  // Records the event once before and once after the wait, so the list's length tells how far the
  // handlers have come. It refers to locals of this test, which are destroyed before the fixture's
  // bridge, so both runs have to be released before the test ends.
  window_.StartConnectivityListener([&](WindowsConnectivityEvent event) -> QCoro::Task<> {
    events.push_back(event);
    co_await release.Wait();
    events.push_back(event);
  });

  std::vector<std::string> replies;
  const auto reply_to = [&](std::string name) {
    // The name is copied into the callback because the parameter is gone by the time a reply
    // arrives; the list is shared by reference so that it collects the replies in order of
    // arrival.
    return [&replies, name](engine::MethodResponse response) {
      EXPECT_EQ(response.kind, engine::MethodResponse::Kind::kSuccess) << name;
      EXPECT_TRUE(response.value.IsNull()) << name;
      replies.push_back(name);
    };
  };
  window_end_.SendEvent("networkAvailable", std::nullopt, reply_to("networkAvailable"));
  window_end_.SendEvent("systemResumed", std::nullopt, reply_to("systemResumed"));
  window_end_.SendEvent("windowMoved", std::nullopt, reply_to("windowMoved"));
  // Waits for the first reply of any kind. The checks that follow then establish that it was the
  // one for "windowMoved", though that event was sent last.
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return !replies.empty(); }));
  // Another method is answered at once and reaches no handler; the two events wait.
  EXPECT_EQ(replies, std::vector<std::string>{"windowMoved"});
  // Two entries mean that both handlers started and neither has finished, so the second event did
  // not wait for the first one's handler. The extra parentheses keep the macro from splitting its
  // arguments at the comma inside the braces.
  EXPECT_EQ(events, (std::vector{WindowsConnectivityEvent::kNetworkAvailable,
                                 WindowsConnectivityEvent::kSystemResumed}));

  // One completion releases both handlers, as each waits on the same object.
  release.Complete();
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return replies.size() == 3; }));
  // Two known events recorded twice each make four; a handler run for "windowMoved" would have
  // added more.
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace kivovpn::app
