// A WireGuard connect end to end: the installed service in a lab's client namespace brings the
// tunnel up against a wireguard-go peer in the server namespace, through the stand-in desktop
// client. A capture on the internet side of the client's link shows that nothing but the tunnel's
// own packets leaves the client while the protection is in force, whatever happens to the peer,
// the service or the tunnel; after the disconnect nothing of ours is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_leak_check.h"
#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/wireguard/dns_query.h"
#include "windows/runner/service/wireguard/testing/dns_message_builder.h"
#include "windows/runner/service/wireguard/testing/lab_connect_request.h"
#include "windows/runner/service/wireguard/testing/scripted_dns_server.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;
using codec::DecodedEnvelope;
using codec::EnvelopeKind;
using codec::TypedValue;
using codec::TypedValueMap;
using host::testing::ReplyOutcome;
using platform::kErrorSuccess;
using platform::NetworkLab;

constexpr const char* kAccount = "lab-account";
constexpr const char* kAdapter = host::testing::kAdapterName;
constexpr int kLoopCheckPings = 5;
constexpr uint64_t kLoopFactor = 4;
// What may go into the tunnel unanswered: the connect's nudges to the tunnel's DNS server, which
// the lab's peer does not serve.
constexpr uint64_t kUnansweredBytes = 2048;

class WireGuardConnectServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(host::testing::InstallServiceInLab(lab_, service_));
    if (IsSkipped()) return;
    const DecodedEnvelope key =
        service_->Call("wireguard.getOrCreatePublicKey", TypedValueMap{{"accountId", kAccount}});
    ASSERT_EQ(key.kind, EnvelopeKind::kSuccess) << ReplyOutcome(key);
    ASSERT_TRUE(key.result.AsString());
    client_key_ = *key.result.AsString();
    std::string reason;
    ASSERT_TRUE(peer_.Start(*lab_, service_->root().path(), server_keys_, client_key_, reason))
        << reason;
  }

  // What the leak check's probes reach on the internet host: an echo, and DNS on 53 and 853.
  void StartEchoes() {
    uint32_t error = kErrorSuccess;
    leak_check_ = platform::LabLeakCheck::Start(*lab_, error);
    ASSERT_TRUE(leak_check_) << error;
  }

  void Connect(const std::string& endpoint) {
    service_->Succeed(
        {{"wireguard.prepareConnection", TypedValueMap{}},
         {"wireguard.connect", testing::LabConnectRequest(server_keys_.public_key, endpoint)}});
  }

  // Nothing but the tunnel's own datagrams to the peer crosses the client's link.
  void ExpectNoLeak(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(leak_check_->NothingLeaks(testing::IsDatagramToPeer));
  }

  // The tunnel works: the peer's tunnel address answers a ping.
  uint32_t PingPeer() const {
    uint32_t result = platform::kNamespaceEnterFailed;
    platform::RunInNamespaceThread(lab_->client(), [&] {
      result = platform::LabPing(testing::kPeerTunnelAddress, std::chrono::seconds(5));
    });
    return result;
  }

  // The request of LabConnectRequest with both families through the tunnel, the kill switch as
  // given; connected.
  void ConnectWithKillSwitch(const std::string& endpoint, bool kill_switch) {
    TypedValueMap request = testing::LabConnectRequest(server_keys_.public_key, endpoint);
    request.insert_or_assign(
        TypedValue("addresses"),
        TypedValue(codec::TypedValueList{std::string(testing::kClientTunnelAddress) + "/32",
                                         "fd00:77::2/128"}));
    request.insert_or_assign(TypedValue("allowedIps"),
                             TypedValue(codec::TypedValueList{"0.0.0.0/0", "::/0"}));
    request.insert_or_assign(TypedValue("killSwitch"), TypedValue(kill_switch));
    service_->Succeed({{"wireguard.prepareConnection", TypedValueMap{}},
                       {"wireguard.connect", std::move(request)}});
    ASSERT_EQ(service_->Ask("wireguard.isConnected"), TypedValue(true));
  }

  // The tunnel carries the peer's answers, the device's own packets to `endpoint_address` take
  // the way out, and the tunnel interface's counters show no loop: what the system sent into the
  // tunnel stays within a small factor of what came out of it (a loop sends each encrypted
  // packet in again, megabytes a second, and gets nothing back).
  void ExpectTheTunnelCarriesWithoutALoop(const std::string& endpoint_address) {
    for (int ping = 0; ping < kLoopCheckPings; ++ping) EXPECT_EQ(PingPeer(), kErrorSuccess);
    const std::string mark = std::to_string(platform::kFilterPermitMark);
    const std::string way = testing::InNamespace(
        lab_->client(), {"ip", "route", "get", endpoint_address, "mark", mark});
    EXPECT_EQ(way.find(std::string("dev ") + kAdapter), std::string::npos) << way;
    const std::string counters = testing::InNamespace(
        lab_->client(), {"cat", std::string("/sys/class/net/") + kAdapter + "/statistics/tx_bytes",
                         std::string("/sys/class/net/") + kAdapter + "/statistics/rx_bytes"});
    uint64_t sent = 0;
    uint64_t received = 0;
    std::istringstream(counters) >> sent >> received;
    EXPECT_GT(received, 0u) << counters;
    EXPECT_LE(sent, kLoopFactor * received + kUnansweredBytes)
        << "sent " << sent << ", received " << received;
  }

  std::vector<std::string> AttemptLines() const {
    return service_->NativeLogLines("event=connection_attempt_snapshot");
  }

  std::unique_ptr<NetworkLab> lab_;
  // Declared after the lab: the service is uninstalled while its namespace still exists.
  std::unique_ptr<host::testing::ServiceInNamespace> service_;
  testing::KeyPair server_keys_ = testing::MakeKeyPair();
  testing::ServerPeer peer_;
  std::unique_ptr<platform::LabLeakCheck> leak_check_;
  std::string client_key_;
};

TEST_F(WireGuardConnectServiceTest, NothingLeaksFromConnectToDisconnect) {
  ASSERT_NO_FATAL_FAILURE(StartEchoes());
  // Before any protection the probes get through (the lab works), and the capture sees each of
  // them leave through the link: it would see a leak.
  EXPECT_TRUE(leak_check_->EveryProbeCrosses());

  Connect(testing::PeerEndpoint());
  EXPECT_EQ(PingPeer(), kErrorSuccess);
  EXPECT_EQ(service_->Ask("wireguard.isConnected"), TypedValue(true));
  const TypedValue status = service_->Ask("wireguard.networkProtectionStatus");
  ASSERT_TRUE(status.AsMap());
  EXPECT_EQ(status.AsMap()->at(TypedValue("phase")), TypedValue("tunnel"));
  ExpectNoLeak("tunnel up");

  peer_.Stop();
  ExpectNoLeak("peer gone");

  // The service dies; its persistent rules stay, and so does the tunnel service it started.
  ASSERT_TRUE(service_->KillKeepingRules());
  ExpectNoLeak("service killed");
  ASSERT_TRUE(service_->Restart());
  ExpectNoLeak("service restarted");
  std::string reason;
  ASSERT_TRUE(peer_.Start(*lab_, service_->root().path(), server_keys_, client_key_, reason))
      << reason;
  // The record of the last connect went with the process: the application connects anew.
  EXPECT_EQ(service_->Ask("wireguard.reconnect"), TypedValue(false));
  Connect(testing::PeerEndpoint());
  EXPECT_EQ(PingPeer(), kErrorSuccess);
  EXPECT_EQ(service_->Ask("wireguard.isConnected"), TypedValue(true));
  ExpectNoLeak("reconnected");

  // Suspended for a move: the rules stay, the tunnel is down.
  service_->Succeed({{"wireguard.suspendForMigration", std::nullopt}});
  EXPECT_EQ(service_->Ask("wireguard.isNetworkProtectionActive"), TypedValue(true));
  EXPECT_EQ(service_->Ask("wireguard.isConnected"), TypedValue(false));
  ExpectNoLeak("suspended");

  Connect(testing::PeerEndpoint());
  EXPECT_EQ(service_->Ask("wireguard.reconnect"), TypedValue(true));
  EXPECT_EQ(PingPeer(), kErrorSuccess);
  service_->Succeed({{"wireguard.disconnect", std::nullopt}});
  EXPECT_EQ(service_->Ask("wireguard.isNetworkProtectionActive"), TypedValue(false));
  EXPECT_EQ(service_->Ask("wireguard.reconnect"), TypedValue(false));
  for (const uint32_t result : leak_check_->Probe()) EXPECT_EQ(result, kErrorSuccess);

  // Nothing of ours is left: rules, routes, interface, configuration file, processes.
  EXPECT_EQ(service_->OurTables(), service_->TablesAtRest());
  EXPECT_EQ(service_->PolicyRulesAtRest(), std::vector<std::string>{});
  EXPECT_NE(
      testing::InNamespace(lab_->client(), {"ip", "link", "show", kAdapter}).find("does not exist"),
      std::string::npos);
  const std::string rules = testing::InNamespace(lab_->client(), {"ip", "rule", "show"}) +
                            testing::InNamespace(lab_->client(), {"ip", "-6", "rule", "show"});
  EXPECT_EQ(rules.find("51820"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("suppress_prefixlength"), std::string::npos) << rules;
  EXPECT_EQ(testing::InNamespace(lab_->client(), {"ip", "route", "show", "table", "51820"}), "");
  EXPECT_FALSE(testing::DeviceProcessRuns(lab_->client(), kAdapter));
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(service_->root().path(), error)) {
    EXPECT_NE(entry.path().filename(), "KivoVPN.conf") << entry.path();
  }
}

// The tunnel carries traffic with the kill switch on and off, over IPv4 and IPv6 endpoints, from
// the connect through a change of peer (to the other family's endpoint), a reconnect, a
// suspension and the connect after it to the disconnect, without its own packets ever going back
// into it; the routes and rules of a tunnel go with it, in the suspension as after the disconnect.
TEST_F(WireGuardConnectServiceTest, TheTunnelCarriesWithoutALoopWithTheKillSwitchOnOrOff) {
  const std::string v4 = NetworkLab::kServerAddress;
  const std::string v6 = NetworkLab::kServerAddress6;
  const auto endpoint = [](const std::string& address) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(testing::kPeerPort);
  };
  struct Case {
    bool kill_switch;
    std::string first;
    std::string second;
  };
  const Case cases[] = {{false, v4, v6}, {false, v6, v4}, {true, v4, v6}, {true, v6, v4}};
  const std::string routing_before = service_->Routing();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("kill switch ") + (c.kill_switch ? "on" : "off") + ", first " +
                 c.first);
    ASSERT_NO_FATAL_FAILURE(ConnectWithKillSwitch(endpoint(c.first), c.kill_switch));
    ExpectTheTunnelCarriesWithoutALoop(c.first);
    ASSERT_NO_FATAL_FAILURE(ConnectWithKillSwitch(endpoint(c.second), c.kill_switch));
    ExpectTheTunnelCarriesWithoutALoop(c.second);
    EXPECT_EQ(service_->Ask("wireguard.reconnect"), TypedValue(true));
    ExpectTheTunnelCarriesWithoutALoop(c.second);

    // The application connects anew after the move it suspended the tunnel for.
    service_->Succeed({{"wireguard.suspendForMigration", std::nullopt}});
    EXPECT_EQ(service_->Routing(), routing_before) << "suspended";
    ASSERT_NO_FATAL_FAILURE(ConnectWithKillSwitch(endpoint(c.first), c.kill_switch));
    ExpectTheTunnelCarriesWithoutALoop(c.first);

    service_->Succeed({{"wireguard.disconnect", std::nullopt}});
    EXPECT_EQ(service_->Routing(), routing_before) << "disconnected";
    EXPECT_NE(testing::InNamespace(lab_->client(), {"ip", "link", "show", kAdapter})
                  .find("does not exist"),
              std::string::npos);
    EXPECT_FALSE(testing::DeviceProcessRuns(lab_->client(), kAdapter));
  }
}

// The machine restarts with the kill switch prepared: the boot mode (as the boot unit runs it)
// holds every packet from the start, the service's start takes over with its prepared set and
// drops the boot table, and after the disconnect nothing is kept for the next start.
TEST_F(WireGuardConnectServiceTest, ThePreparedKillSwitchHoldsAcrossARestartOfTheMachine) {
  ASSERT_NO_FATAL_FAILURE(StartEchoes());
  const auto& paths = service_->root().paths();
  const fs::path kept = paths.MachineState() / "boot-protection";
  const fs::path program = paths.ProgramFiles() / "KivoVPN/kivovpn-service";
  const auto nothing = [](const platform::LabPacket&) { return false; };
  service_->Succeed({{"wireguard.prepareConnection", TypedValueMap{}}});
  EXPECT_TRUE(fs::exists(kept));

  // The machine goes down with the service, and comes back with no table at all.
  ASSERT_TRUE(service_->DropRestartRules());
  ASSERT_TRUE(service_->KillKeepingRules());
  service_->Nft("delete table inet kivovpn");
  for (const uint32_t result : leak_check_->Probe()) EXPECT_EQ(result, kErrorSuccess) << "no table";
  EXPECT_EQ(service_->Execute(program, "--kivovpn-boot-protection").code, kErrorSuccess);
  EXPECT_EQ(service_->OurTables(), std::vector<std::string>{"table inet kivovpn_boot"});
  EXPECT_TRUE(leak_check_->NothingLeaks(nothing)) << "boot table";

  ASSERT_TRUE(service_->Restart());
  const TypedValue status = service_->Ask("wireguard.networkProtectionStatus");
  ASSERT_TRUE(status.AsMap());
  EXPECT_EQ(status.AsMap()->at(TypedValue("phase")), TypedValue("prepared"));
  const std::vector<std::string> tables = service_->OurTables();
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "table inet kivovpn_boot"), 0);
  EXPECT_TRUE(leak_check_->NothingLeaks(nothing)) << "the service's prepared set";

  service_->Succeed({{"wireguard.disconnect", std::nullopt}});
  EXPECT_FALSE(fs::exists(kept));
  for (const uint32_t result : leak_check_->Probe()) EXPECT_EQ(result, kErrorSuccess);
  // A restart now: the boot mode has nothing to hold.
  ASSERT_TRUE(service_->Stop());
  ASSERT_TRUE(service_->WaitUntilNoTableOfOurs());
  EXPECT_EQ(service_->Execute(program, "--kivovpn-boot-protection").code, kErrorSuccess);
  EXPECT_TRUE(service_->OurTables().empty());
}

// The endpoint's name resolves to an address where no peer answers, then to the live one: the
// connect gives the first its share, moves on and connects on the second, one log line each.
TEST_F(WireGuardConnectServiceTest, AHostNameConnectsOnItsSecondCandidate) {
  constexpr const char* kUnreachable = "198.18.2.99";
  constexpr const char* kHost = "vpn.lab.test";
  uint32_t error = kErrorSuccess;
  const auto dns = ScriptedDnsServer::Start(
      lab_->internet(), NetworkLab::kInternetAddress,
      [&](const ReceivedDnsQuery& query) {
        auto reply = DnsMessageBuilder::Reply(query.id, query.name, query.type);
        if (query.type == kDnsTypeA && query.name == kHost) {
          reply.A(query.name, kUnreachable).A(query.name, NetworkLab::kServerAddress);
        }
        return ScriptedDnsReply{reply.Build(), {}};
      },
      error);
  ASSERT_TRUE(dns) << error;
  // The client's own link names the lab's DNS server, as its network's setup would.
  uint32_t uplink = 0;
  ASSERT_TRUE(platform::RunInNamespaceThread(lab_->client(), [&] {
    auto interfaces = platform::NetworkInterfaces::Open(error);
    std::vector<platform::UnicastAddress> addresses;
    if (!interfaces || interfaces->ListUnicastAddresses(addresses) != kErrorSuccess) return;
    for (const platform::UnicastAddress& address : addresses) {
      if (platform::FormatIpAddress(address.address.address) == NetworkLab::kClientAddress) {
        uplink = address.interface_index;
      }
    }
  }));
  ASSERT_NE(uplink, 0u);
  const platform::IpAddress server = *platform::ParseIpAddress(NetworkLab::kInternetAddress);
  ASSERT_EQ(platform::AdapterDnsServers(service_->root().paths()).Set(uplink, {&server, 1}),
            kErrorSuccess);

  Connect(std::string(kHost) + ":" + std::to_string(testing::kPeerPort));
  EXPECT_EQ(PingPeer(), kErrorSuccess);
  const std::vector<std::string> lines = AttemptLines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("candidates=2 candidate_index=0 stage=peer_ready handshake=0 success=0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("handshake_wait_ms=8"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("candidates=2 candidate_index=1 stage=connected handshake=1 success=1"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("stop_ms=0 "), std::string::npos) << lines[1];
  service_->Succeed({{"wireguard.disconnect", std::nullopt}});
}

}  // namespace
}  // namespace kivovpn::wireguard
