// The tunnel service for real: run by the service manager in a lab's client namespace against a
// wireguard-go peer in its server namespace, then stopped without a trace; and two of them under
// two machine roots holding tunnels of one name at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"
#include "windows/runner/service/wireguard/tunnel_adapter_reads.h"
#include "windows/runner/service/wireguard/tunnel_service.h"
#include "windows/runner/service/wireguard/tunnel_service_host.h"
#include "windows/runner/service/wireguard/tunnel_session.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;

using testing::DeviceProcessRuns;
using testing::InNamespace;
using testing::KeyPair;
using testing::MakeKeyPair;
using testing::ServerPeer;
using testing::UniqueName;

constexpr uint16_t kServerPort = testing::kPeerPort;
constexpr uint16_t kEchoPort = 7777;
constexpr const char* kServerTunnelAddress = testing::kPeerTunnelAddress;
// An upper bound, not a fixed delay: the wait ends with the first read that shows a handshake.
constexpr uint64_t kHandshakeWaitMs = 15000;

// The client's whole traffic through the peer's tunnel.
std::string ClientConfiguration(const KeyPair& client, const KeyPair& server) {
  // The single range is the whole default route, the form used with the kill switch on, so the
  // tunnel's route is expected in its own table and not in main.
  return "[Interface]\nPrivateKey = " + client.private_key +
         "\nAddress = 10.77.0.2/32\nDNS = 10.77.0.1\n\n[Peer]\nPublicKey = " + server.public_key +
         "\nEndpoint = " + platform::NetworkLab::kServerAddress + ":" +
         std::to_string(kServerPort) + "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";
}

// The peer's counters once a handshake completed, read as the broker reads them; what was read
// last when none did within the wait.
std::optional<PeerStatistics> WaitForHandshake(const platform::SystemPaths& paths,
                                               const std::string& adapter,
                                               const std::string& server_key) {
  // Stays empty when the last read gave no answer, so callers check for a value before they look
  // at the handshake.
  std::optional<PeerStatistics> statistics;
  const uint64_t deadline = platform::SystemClock().NowMs() + kHandshakeWaitMs;
  // The body runs before the deadline is looked at, so at least one read takes place. A read
  // without an answer doesn't end the wait, since the device may not be ready yet; it is tried
  // again after 100 ms.
  do {
    statistics = ReadPeerHandshake(paths, adapter, server_key);
    if (statistics && statistics->last_handshake != 0) break;
    platform::SystemSleeper().SleepMs(100);
  } while (platform::SystemClock().NowMs() < deadline);
  return statistics;
}

// Gives each test its own temporary machine root and a service control bound to it. The root is
// declared first because the control is built from its paths, and members are destroyed in
// reverse, so the control goes before the root.
class TunnelServiceNetnsTest : public ::testing::Test {
 protected:
  platform::TempRoot root_;
  TunnelServiceControl control_{root_.paths(), KIVOVPN_SERVICE_BINARY, platform::SystemClock(),
                                platform::SystemSleeper()};

  // The adapter's name travels only in the file's name: "kvc1" becomes kvc1.conf, and the service
  // takes the name back from the path. A name that is no valid adapter name therefore makes a file
  // the service can't use.
  fs::path WriteConfiguration(const std::string& adapter, const std::string& text) {
    const fs::path path = root_.path() / (adapter + ".conf");
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement, before the mode is set and the path handed out.
    std::ofstream(path) << text;
    // Replaces the whole mode with 0600, since the file holds a private key.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
};

TEST_F(TunnelServiceNetnsTest, RunsTheTunnelToARealPeerAndLeavesNothingWhenStopped) {
  std::string reason;
  const auto lab = platform::NetworkLab::Create(reason);
  // A machine that can't build the lab is reported as lacking a prerequisite, which keeps it apart
  // from a broken tunnel.
  if (!lab) return platform::MissingPrerequisite(reason);
  const KeyPair client = MakeKeyPair();
  const KeyPair server = MakeKeyPair();
  ServerPeer peer;
  // The peer must know the client's public key before the service starts, because WireGuard
  // answers no handshake from a key it wasn't given.
  ASSERT_TRUE(peer.Start(*lab, root_.path(), server, client.public_key, reason)) << reason;
  uint32_t error = platform::kErrorSuccess;
  const auto echo = platform::LabEchoServer::Start(lab->server(), kEchoPort, error);
  ASSERT_TRUE(echo) << error;

  // A fresh name keeps this run's device apart from others when processes and links are looked up
  // by name.
  const std::string adapter = UniqueName("kvc");
  const fs::path configuration = WriteConfiguration(adapter, ClientConfiguration(client, server));

  // The body runs on a thread inside the client namespace, so the links, rules and routes it meets
  // are the lab's. A failed ASSERT in it returns from the lambda only; the test function itself
  // goes on to the check of entered.
  const bool entered = platform::RunInNamespaceThread(lab->client(), [&] {
    WireGuardFailureCode code = WireGuardFailureCode::kNone;
    ASSERT_TRUE(control_.Ensure(configuration.string(), code, 0)) << static_cast<uint32_t>(code);
    EXPECT_EQ(control_.Query().state, platform::kServiceRunning);
    // The index is kept for the whole body: after the stop the link is gone, yet its DNS entry is
    // still looked up by this number.
    const auto index =
        OpenTunnelAdapter(adapter, 0, platform::SystemClock(), platform::SystemSleeper());
    ASSERT_TRUE(index);
    EXPECT_NE(*index, 0u);
    EXPECT_TRUE(DeviceProcessRuns(lab->client(), adapter));
    const platform::AdapterDnsServers dns_store(root_.paths());
    std::vector<platform::IpAddress> dns;
    ASSERT_EQ(dns_store.Get(*index, dns), platform::kErrorSuccess);
    EXPECT_EQ(dns, std::vector<platform::IpAddress>{*platform::ParseIpAddress("10.77.0.1")});

    // All traffic but the device's own goes through the tunnel: the echo answers on the server's
    // tunnel address, and the peer reports a handshake.
    EXPECT_EQ(platform::LabRoundTrip(platform::LabProtocol::kUdp, kServerTunnelAddress, kEchoPort,
                                     std::nullopt),
              platform::kErrorSuccess);
    // Read after the round trip, so that traffic has already crossed the tunnel and both byte
    // counters must be above zero.
    const std::optional<PeerStatistics> statistics =
        WaitForHandshake(root_.paths(), adapter, server.public_key);
    ASSERT_TRUE(statistics);
    EXPECT_NE(statistics->last_handshake, 0u);
    EXPECT_GT(statistics->tx_bytes, 0u);
    EXPECT_GT(statistics->rx_bytes, 0u);
    // Another peer's key is no answer.
    EXPECT_FALSE(ReadPeerHandshake(root_.paths(), adapter, client.public_key));

    // Policy routing keeps the device's own packets out of the tunnel. They carry the mark
    // 0x20000000 and so miss this rule, while unmarked traffic looks up table 51820; without the
    // exception the encrypted packets would be routed back into the tunnel.
    const std::string rules = InNamespace(lab->client(), {"ip", "-4", "rule", "show"});
    EXPECT_NE(rules.find("not from all fwmark 0x20000000 lookup 51820"), std::string::npos)
        << rules;
    // This rule consults a table but ignores matches of prefix length 0, its default route. More
    // specific routes, such as one to the local network, still win over the tunnel.
    EXPECT_NE(rules.find("suppress_prefixlength 0"), std::string::npos) << rules;
    EXPECT_NE(InNamespace(lab->client(), {"ip", "-4", "route", "show", "table", "51820"})
                  .find("default dev " + adapter),
              std::string::npos);

    // From here on each thing found above is looked for again: link, rules, routes, device
    // process, DNS servers and control socket.
    ASSERT_TRUE(control_.Stop(code, 0)) << static_cast<uint32_t>(code);
    EXPECT_EQ(control_.Query().state, platform::kServiceStopped);
    uint32_t open_error = 0;
    auto interfaces = platform::NetworkInterfaces::Open(open_error);
    ASSERT_TRUE(interfaces);
    platform::NetworkLink link;
    EXPECT_EQ(interfaces->LinkByName(adapter, link), platform::kErrorNotFound);
    const std::string rules_after = InNamespace(lab->client(), {"ip", "-4", "rule", "show"});
    EXPECT_EQ(rules_after.find("51820"), std::string::npos) << rules_after;
    EXPECT_EQ(rules_after.find("suppress_prefixlength"), std::string::npos) << rules_after;
    EXPECT_EQ(InNamespace(lab->client(), {"ip", "-4", "route", "show", "table", "51820"}), "");
    EXPECT_FALSE(DeviceProcessRuns(lab->client(), adapter));
    // The read itself succeeds for an index whose link is gone; the removal shows in the empty
    // list, not in an error code.
    ASSERT_EQ(dns_store.Get(*index, dns), platform::kErrorSuccess);
    EXPECT_TRUE(dns.empty());
    EXPECT_FALSE(fs::exists(root_.paths().WireGuardControlFolder() / (adapter + ".sock")));
    // Stopping leaves the service defined, so deleting it is a step of its own.
    EXPECT_TRUE(control_.Delete(code)) << static_cast<uint32_t>(code);
  });
  ASSERT_TRUE(entered);
}

// A service that ends while it starts (here: its file names no adapter) fails the ensure at once;
// stopping and deleting an absent service succeed.
TEST_F(TunnelServiceNetnsTest, AServiceThatStopsWhileStartingFailsAtOnce) {
  std::string reason;
  // No peer is needed here, so a bare namespace takes the place of the full lab.
  const auto lab = platform::ScratchNamespace::Create(reason);
  if (!lab) return platform::MissingPrerequisite(reason);
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  EXPECT_TRUE(control_.Stop(code, 0));
  EXPECT_TRUE(control_.Delete(code));
  EXPECT_EQ(control_.Query().state, platform::kServiceStopped);
  // A service that was never created still gives a definite answer: stopped, with known set, as
  // opposed to a state that couldn't be read.
  EXPECT_TRUE(control_.Query().known);
  // The space makes "no adapter" an invalid adapter name, so the service has nothing to bring up
  // and ends during its start.
  const fs::path configuration = WriteConfiguration("no adapter", "[Interface]\n");
  const bool entered = platform::RunInNamespaceThread(lab->name(), [&] {
    const uint64_t started = platform::SystemClock().NowMs();
    EXPECT_FALSE(control_.Ensure(configuration.string(), code, 0));
    EXPECT_EQ(code, WireGuardFailureCode::kTunnelFailure);
    // Ending within half the state wait shows that Ensure noticed the stop itself and didn't run
    // into its timeout.
    EXPECT_LT(platform::SystemClock().NowMs() - started, kTunnelStateWaitMs / 2);
    EXPECT_EQ(control_.Query().state, platform::kServiceStopped);
    // The service stays defined, with its settings, until it is deleted.
    std::unique_ptr<platform::ServiceManager> manager;
    // A second connection to the same root's service manager reads back what Ensure registered.
    ASSERT_EQ(platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect, manager),
              platform::kErrorSuccess);
    std::unique_ptr<platform::ServiceHandle> service;
    ASSERT_EQ(manager->OpenService(kTunnelServiceName, platform::kServiceQueryConfig, service),
              platform::kErrorSuccess);
    platform::ServiceConfig config;
    ASSERT_EQ(service->QueryConfig(config), platform::kErrorSuccess);
    EXPECT_EQ(config.display_name, "KivoVPN — tunnel sécurisé");
    EXPECT_EQ(config.start_type, platform::kServiceDemandStart);
    // Both paths are quoted. The configuration's path contains a space here, so without the quotes
    // it would be split into two arguments.
    EXPECT_EQ(config.binary_path, "\"" KIVOVPN_SERVICE_BINARY "\" --kivovpn-wireguard-service \"" +
                                      configuration.string() + "\"");
    EXPECT_EQ(config.dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
    EXPECT_EQ(config.service_sid_type, platform::kServiceSidTypeUnrestricted);
    // The handle is closed before the delete: under the service manager's rules a deleted service
    // lasts until its last open handle is closed, and the open below expects it to be gone.
    service.reset();
    EXPECT_TRUE(control_.Delete(code)) << static_cast<uint32_t>(code);
    EXPECT_EQ(manager->OpenService(kTunnelServiceName, platform::kServiceQueryConfig, service),
              platform::kErrorServiceDoesNotExist);
  });
  ASSERT_TRUE(entered);
}

// One machine root with its lab, peer and tunnel service; the service goes, also after a failure,
// before the peer, the root and the lab.
struct RootWithTunnel {
  // The order of the members is the order of teardown, reversed. The destructor's body stops the
  // service first, then the peer, the control and the root go, and the lab's namespaces go last
  // because the others ran in them.
  std::unique_ptr<platform::NetworkLab> lab;
  platform::TempRoot root;
  TunnelServiceControl control{root.paths(), KIVOVPN_SERVICE_BINARY, platform::SystemClock(),
                               platform::SystemSleeper()};
  KeyPair client = MakeKeyPair();
  KeyPair server = MakeKeyPair();
  ServerPeer peer;

  // Runs after success and after an early return alike, so results are ignored. A side whose
  // service was never created is no problem, as stopping and deleting an absent service succeed.
  ~RootWithTunnel() {
    WireGuardFailureCode ignored = WireGuardFailureCode::kNone;
    control.Stop(ignored, 0);
    control.Delete(ignored);
  }
  fs::path Socket() const { return root.paths().WireGuardControlFolder() / "KivoVPN.sock"; }
};

// The product's one adapter name, in two roots at once: each device's control socket lies in its
// own root, each tunnel carries its own peer's traffic, and neither is seen through the other's
// socket. Apart from the name, the two labs' addresses are the same too.
TEST(TunnelServicesUnderTwoRoots, HoldTunnelsOfOneNameAtOnce) {
  constexpr const char* kAdapter = "KivoVPN";
  // Both sides live until the end of the test, and each makes its own key pairs, which is what
  // lets a key tell the two tunnels apart later.
  RootWithTunnel sides[2];
  // The second side is brought up while the first tunnel is still running; that overlap is the
  // situation under test.
  for (RootWithTunnel& side : sides) {
    std::string reason;
    side.lab = platform::NetworkLab::Create(reason);
    if (!side.lab) return platform::MissingPrerequisite(reason);
    ASSERT_TRUE(
        side.peer.Start(*side.lab, side.root.path(), side.server, side.client.public_key, reason))
        << reason;
    const fs::path configuration = side.root.path() / (std::string(kAdapter) + ".conf");
    std::ofstream(configuration) << ClientConfiguration(side.client, side.server);
    fs::permissions(configuration, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(platform::RunInNamespaceThread(side.lab->client(), [&] {
      WireGuardFailureCode code = WireGuardFailureCode::kNone;
      ASSERT_TRUE(side.control.Ensure(configuration.string(), code, 0))
          << static_cast<uint32_t>(code);
    }));
  }

  // The path the socket would have under the real machine root, to show that neither lab's device
  // uses it.
  const fs::path machine_socket =
      platform::SystemPaths("/").WireGuardControlFolder() / "KivoVPN.sock";
  for (size_t i = 0; i < 2; ++i) {
    RootWithTunnel& side = sides[i];
    const RootWithTunnel& other = sides[1 - i];
    SCOPED_TRACE(side.root.path().string());
    EXPECT_TRUE(DeviceProcessRuns(side.lab->client(), kAdapter));
    ASSERT_TRUE(fs::is_socket(side.Socket()));
    // With an error code, equivalent returns false instead of throwing when a path doesn't exist,
    // and the machine's own socket may well be absent.
    std::error_code error;
    EXPECT_FALSE(fs::equivalent(side.Socket(), other.Socket(), error));
    EXPECT_FALSE(fs::equivalent(side.Socket(), machine_socket, error));
    ASSERT_TRUE(platform::RunInNamespaceThread(side.lab->client(), [&] {
      // The ping forces traffic through this side's tunnel, so a handshake has a reason to happen
      // before it is waited for.
      EXPECT_EQ(platform::LabPing(kServerTunnelAddress, std::chrono::seconds(5)),
                platform::kErrorSuccess);
      const std::optional<PeerStatistics> statistics =
          WaitForHandshake(side.root.paths(), kAdapter, side.server.public_key);
      ASSERT_TRUE(statistics);
      EXPECT_NE(statistics->last_handshake, 0u);
      // The other side's key, asked for through this side's socket, finds no peer. Both devices
      // share a name, so an answer would mean that the wrong one was reached.
      EXPECT_FALSE(ReadPeerHandshake(side.root.paths(), kAdapter, other.server.public_key));
    }));
  }

  // The sides stop one after the other, so the first stop happens while a tunnel of the same name
  // is still up. Deleting the services is left to the destructor.
  for (RootWithTunnel& side : sides) {
    WireGuardFailureCode code = WireGuardFailureCode::kNone;
    ASSERT_TRUE(side.control.Stop(code, 0)) << static_cast<uint32_t>(code);
    EXPECT_FALSE(fs::exists(side.Socket()));
    EXPECT_FALSE(DeviceProcessRuns(side.lab->client(), kAdapter));
  }
}

}  // namespace
}  // namespace kivovpn::wireguard
