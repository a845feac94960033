// The whole service end to end, as the application uses it: kivovpn-service installed from a
// signed install folder under our service manager in a lab's client namespace, asked through the
// stand-in desktop client over the broker socket. A WireGuard session against a wireguard-go peer,
// then an OpenVPN session against Debian's openvpn server, each with its status and a diagnostics
// snapshot polled as the desktop client polls it; then a stop through the service manager, after
// which nothing of the service is left: no rules, routes, interfaces, sockets or processes, and the
// resolver file as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/openvpn/testing/lab_import_request.h"
#include "windows/runner/service/wireguard/testing/lab_connect_request.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn {
namespace {

namespace fs = std::filesystem;
namespace ovpn_lab = openvpn::testing;
namespace wireguard_lab = wireguard::testing;
using codec::TypedValue;
using codec::TypedValueMap;
using platform::kErrorSuccess;
using platform::NetworkLab;

constexpr const char* kCollectSnapshot = "diagnostics.collectSnapshot";
// The desktop client's poll: a short pause between asks, and a bound far above a collection's time.
constexpr auto kSnapshotPoll = std::chrono::milliseconds(50);
constexpr auto kSnapshotWithin = std::chrono::seconds(10);
// Far above the time a stopped program takes to end, also under the sanitizers.
constexpr auto kProcessesEndWithin = std::chrono::seconds(30);

// The value under `key` of a map value; null when there is none.
TypedValue At(const TypedValue& map, std::string_view key) {
  if (!map.AsMap()) return {};
  const auto found = map.AsMap()->find(key);
  return found == map.AsMap()->end() ? TypedValue() : found->second;
}

// The text under `key`, or a mark of its absence: what a failed expectation prints.
std::string TextAt(const TypedValue& map, std::string_view key) {
  const TypedValue value = At(map, key);
  return value.AsString() ? *value.AsString() : "(no text)";
}

bool IsPending(const TypedValue& reply) {
  return At(At(reply, "runtime"), "collection_pending") == TypedValue(true);
}

class ServiceSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(host::testing::InstallServiceInLab(lab_, service_));
    if (IsSkipped()) return;
  }

  uint32_t PingFromClient(const std::string& address) const {
    return platform::ResultInNamespaceThread(
        lab_->client(), [&] { return platform::LabPing(address, std::chrono::seconds(5)); });
  }

  // Up, as the application reads it: connected, the protections bound to the tunnel.
  void ExpectConnected(const std::string& protocol) {
    EXPECT_EQ(service_->Ask(protocol + ".isConnected"), TypedValue(true));
    EXPECT_EQ(At(service_->Ask(protocol + ".networkProtectionStatus"), "phase"),
              TypedValue("tunnel"));
  }

  // The snapshot as the desktop client polls for it: pending at first, the full map once the
  // background collection is done, and pending again after it was served.
  TypedValue PolledSnapshot() {
    EXPECT_TRUE(IsPending(service_->Ask(kCollectSnapshot))) << "the first ask";
    const auto deadline = std::chrono::steady_clock::now() + kSnapshotWithin;
    while (std::chrono::steady_clock::now() < deadline) {
      TypedValue reply = service_->Ask(kCollectSnapshot);
      if (!IsPending(reply)) {
        EXPECT_TRUE(IsPending(service_->Ask(kCollectSnapshot))) << "the ask after the served one";
        return reply;
      }
      std::this_thread::sleep_for(kSnapshotPoll);
    }
    ADD_FAILURE() << "still pending after " << kSnapshotWithin.count() << " s";
    return {};
  }

  // The served snapshot is about the connected tunnel of `protocol`, and every check has its age.
  void ExpectSnapshotOfConnected(const std::string& protocol) {
    SCOPED_TRACE(protocol + " snapshot");
    const TypedValue snapshot = PolledSnapshot();
    EXPECT_EQ(TextAt(At(snapshot, "runtime"), "protocol"), protocol);
    const TypedValue check_list = At(snapshot, "checks");
    const codec::TypedValueList* checks = check_list.AsList();
    ASSERT_TRUE(checks) << "no checks";
    std::string tunnel_connection = "(no check)";
    for (const TypedValue& check : *checks) {
      EXPECT_TRUE(At(check, "age_ms").AsInt64()) << TextAt(check, "id");
      if (TextAt(check, "id") == "tunnel_connection") tunnel_connection = TextAt(check, "result");
    }
    EXPECT_EQ(tunnel_connection, "passed");
  }

  std::vector<std::string> InClient(const std::string& command) const {
    const host::testing::ProgramRun run = host::testing::RunCommand(service_->InNamespace(command));
    EXPECT_EQ(run.code, kErrorSuccess) << command;
    return run.lines;
  }

  // The processes whose network namespace is the client's.
  std::vector<std::string> ProcessesInClient() const {
    const std::string client = service_->NamespaceLink();
    std::vector<std::string> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
      std::error_code link_error;
      const fs::path space = fs::read_symlink(entry.path() / "ns" / "net", link_error);
      if (link_error || space.string() != client) continue;
      std::ifstream in(entry.path() / "comm");
      std::string name;
      std::getline(in, name);
      found.push_back(entry.path().filename().string() + " " + name);
    }
    return found;
  }

  // The processes left in the client's namespace, once there are none or the bound is reached:
  // each ends a moment after the service manager reported its service stopped.
  std::vector<std::string> ProcessesLeftInClient() const {
    const auto deadline = std::chrono::steady_clock::now() + kProcessesEndWithin;
    std::vector<std::string> left = ProcessesInClient();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kSnapshotPoll);
      left = ProcessesInClient();
    }
    return left;
  }

  // The socket files anywhere in the machine root (the broker's among them while it serves).
  std::vector<fs::path> SocketFiles() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(service_->root().path(), error)) {
      std::error_code type_error;
      if (entry.is_socket(type_error)) found.push_back(entry.path());
    }
    return found;
  }

  std::unique_ptr<NetworkLab> lab_;
  // Declared after the lab: the service is uninstalled while its namespace still exists.
  std::unique_ptr<host::testing::ServiceInNamespace> service_;
};

TEST_F(ServiceSmokeTest, ServesBothProtocolsAndStopsWithNothingLeft) {
  const std::string routing_before = service_->Routing();
  const std::optional<std::string> resolver_before = service_->Resolver();
  // The broker serves: its socket is there before the stop removes it.
  EXPECT_NE(SocketFiles(), std::vector<fs::path>{});

  // WireGuard: the peer knows the key the service made for the account.
  const TypedValue client_key = service_->Ask("wireguard.getOrCreatePublicKey",
                                              TypedValueMap{{"accountId", ovpn_lab::kLabAccount}});
  ASSERT_TRUE(client_key.AsString());
  const wireguard_lab::KeyPair server_keys = wireguard_lab::MakeKeyPair();
  {
    wireguard_lab::ServerPeer peer;
    std::string reason;
    ASSERT_TRUE(
        peer.Start(*lab_, service_->root().path(), server_keys, *client_key.AsString(), reason))
        << reason;
    service_->Succeed(
        {{"wireguard.prepareConnection", TypedValueMap{}},
         {"wireguard.connect", wireguard_lab::LabConnectRequest(server_keys.public_key,
                                                                wireguard_lab::PeerEndpoint())}});
    EXPECT_EQ(PingFromClient(wireguard_lab::kPeerTunnelAddress), kErrorSuccess);
    ExpectConnected("wireguard");
    ExpectSnapshotOfConnected("wireguard");
    service_->Succeed({{"wireguard.disconnect", std::nullopt}});
    EXPECT_EQ(service_->Ask("wireguard.isConnected"), TypedValue(false));
  }

  // OpenVPN: the server's CA certifies the service's own request.
  std::string reason;
  const auto server =
      ovpn::testing::OpenVpnTestServer::Start(*lab_, ovpn_lab::LabServerOptions(), reason);
  ASSERT_TRUE(server) << reason;
  const std::optional<ovpn_lab::ServiceCertificate> certificate =
      ovpn_lab::CertificateFromService(*service_, *server, "openvpn.getOrCreateCsr", reason);
  ASSERT_TRUE(certificate) << reason;
  service_->Succeed(ovpn_lab::LabConnectCalls(*server, certificate->issued));
  EXPECT_EQ(PingFromClient(server->server_tunnel_address()), kErrorSuccess);
  ExpectConnected("openvpn");
  ExpectSnapshotOfConnected("openvpn");
  service_->Succeed({{"openvpn.disconnect", std::nullopt}});
  EXPECT_EQ(service_->Ask("openvpn.isConnected"), TypedValue(false));

  // A clean stop through the service manager. Until then the checks below see the service.
  EXPECT_NE(ProcessesInClient(), std::vector<std::string>{});
  EXPECT_NE(InClient("ss -H -l -n -A inet,unix"), std::vector<std::string>{});
  ASSERT_TRUE(service_->Stop());

  // Nothing is left. The process's own table goes with it, a moment after the stopped state.
  EXPECT_TRUE(service_->WaitUntilNoTableOfOurs())
      << ::testing::PrintToString(service_->OurTables());
  EXPECT_EQ(ProcessesLeftInClient(), std::vector<std::string>{});
  EXPECT_FALSE(wireguard_lab::DeviceProcessRuns(lab_->client(), host::testing::kAdapterName));
  EXPECT_EQ(InClient("ss -H -l -n -A inet,unix"), std::vector<std::string>{});
  EXPECT_EQ(SocketFiles(), std::vector<fs::path>{});
  EXPECT_EQ(InClient("ip -o link show type tun"), std::vector<std::string>{});
  EXPECT_EQ(InClient("ip -o link show type wireguard"), std::vector<std::string>{});
  EXPECT_EQ(service_->Routing(), routing_before);
  EXPECT_EQ(service_->Resolver(), resolver_before);
}

}  // namespace
}  // namespace kivovpn
