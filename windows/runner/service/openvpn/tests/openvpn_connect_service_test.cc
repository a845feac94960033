// An OpenVPN connect end to end: the installed service in a lab's client namespace brings the
// tunnel up against Debian's openvpn 2.6 server in the server namespace, with a certificate the
// server's CA issued to the service's own request, through the stand-in desktop client. A capture
// on the internet side of the client's link shows that nothing but the tunnel's own datagrams
// leaves the client while the protection is in force, whatever happens to the server, the service
// or the tunnel; after the disconnect nothing of ours is left.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_leak_check.h"
#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/openvpn/testing/lab_import_request.h"

namespace kivovpn::openvpn {
namespace {

using codec::DecodedEnvelope;
using codec::EnvelopeKind;
using codec::TypedValue;
using codec::TypedValueMap;
using host::testing::ReplyOutcome;
using platform::kErrorSuccess;
using platform::NetworkLab;
using testing::ServiceCertificate;

// The server pings every second and restarts a silent session after five.
constexpr auto kPingRestartNoticed = std::chrono::seconds(6);
// A reconnection after the server came back: the engine's pause between attempts and a handshake.
constexpr auto kReconnected = std::chrono::seconds(30);

class OpenVpnConnectServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(host::testing::InstallServiceInLab(lab_, service_));
    if (IsSkipped()) return;
    std::string reason;
    server_ = ovpn::testing::OpenVpnTestServer::Start(*lab_, testing::LabServerOptions(), reason);
    ASSERT_TRUE(server_) << reason;
    ASSERT_TRUE(testing::SetLabAccount(*service_));
  }

  // The service's request (current or renewed), certified by the server's CA.
  void Certify(const std::string& method, ServiceCertificate& certificate) {
    std::string error;
    std::optional<ServiceCertificate> issued =
        testing::CertificateFromService(*service_, *server_, method, error);
    ASSERT_TRUE(issued) << error;
    certificate = std::move(*issued);
  }

  // The import's reply, after a prepare that must succeed.
  DecodedEnvelope Connect(const ServiceCertificate& certificate) {
    std::vector<DecodedEnvelope> replies =
        service_->Relay(testing::LabConnectCalls(*server_, certificate.issued));
    if (replies.size() != 2) return {};
    EXPECT_EQ(replies[0].kind, EnvelopeKind::kSuccess) << ReplyOutcome(replies[0]);
    return std::move(replies[1]);
  }

  void ExpectConnects(const ServiceCertificate& certificate) {
    const DecodedEnvelope reply = Connect(certificate);
    EXPECT_EQ(reply.kind, EnvelopeKind::kSuccess)
        << ReplyOutcome(reply) << "\nserver:\n" << server_->Log();
  }

  // The import alone: a refusal before its own prepare leaves a running session as it was.
  void ExpectRefused(const ServiceCertificate& certificate, const std::string& code) {
    const DecodedEnvelope reply = service_->Call(
        "openvpn.importAndConnect", testing::LabImportRequest(*server_, certificate.issued));
    EXPECT_EQ(reply.kind, EnvelopeKind::kError);
    EXPECT_EQ(reply.error.code, code) << ReplyOutcome(reply);
    EXPECT_EQ(reply.error.message, "OpenVPN operation failed.");
  }

  // Up, with the protections bound to the tunnel and every postcondition met.
  void ExpectConnected() {
    EXPECT_EQ(service_->Ask("openvpn.isConnected"), TypedValue(true));
    const TypedValue status = service_->Ask("openvpn.networkProtectionStatus");
    ASSERT_TRUE(status.AsMap());
    EXPECT_EQ(status.AsMap()->at(TypedValue("phase")), TypedValue("tunnel"));
    const std::vector<std::string> attempts =
        service_->NativeLogLines("area=openvpn event=connection_attempt_snapshot");
    ASSERT_FALSE(attempts.empty());
    for (const char* field : {" success=1 ", " postcondition_failures=0 ", " stage=connected "}) {
      EXPECT_NE(attempts.back().find(field), std::string::npos) << field << attempts.back();
    }
  }

  // The tunnel works: the server's tunnel address answers a ping.
  uint32_t PingServer(std::chrono::milliseconds within = std::chrono::seconds(5)) const {
    return platform::ResultInNamespaceThread(lab_->client(), [&] {
      return platform::LabPing(server_->server_tunnel_address(), within);
    });
  }

  // The tunnel comes back by itself: short pings, each from a fresh socket, as one made while the
  // tunnel was down keeps the source address it was given then.
  uint32_t PingServerOnceBack() const {
    const auto deadline = std::chrono::steady_clock::now() + kReconnected;
    uint32_t result = PingServer(std::chrono::seconds(1));
    while (result != kErrorSuccess && std::chrono::steady_clock::now() < deadline) {
      result = PingServer(std::chrono::seconds(1));
    }
    return result;
  }

  void StartLeakCheck() {
    uint32_t error = kErrorSuccess;
    leak_check_ = platform::LabLeakCheck::Start(*lab_, error);
    ASSERT_TRUE(leak_check_) << error;
  }

  // Nothing but the tunnel's own datagrams to the server crosses the client's link.
  void ExpectNoLeak(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(leak_check_->NothingLeaks([](const platform::LabPacket& packet) {
      return packet.protocol == 17 && packet.source == NetworkLab::kClientAddress &&
             packet.destination == ovpn::testing::OpenVpnTestServer::kAddress &&
             packet.destination_port == 1194;
    }));
  }

  std::string InClient(std::vector<std::string> command) const {
    command.insert(command.begin(), {"ip", "netns", "exec", lab_->client()});
    std::string output;
    EXPECT_EQ(platform::RunLabCommand(command, &output), kErrorSuccess) << output;
    return output;
  }

  // The client's addresses and routes, for the message of a failed ping.
  std::string ClientNetwork() const {
    return InClient({"ip", "address", "show"}) + InClient({"ip", "route", "show"});
  }

  // No rule of ours, no tunnel device, the routing and the resolver as they were before the first
  // connect.
  void ExpectNothingOfOursLeft(const std::string& routing_before,
                               const std::optional<std::string>& resolver_before) {
    EXPECT_EQ(service_->Resolver(), resolver_before);
    EXPECT_EQ(service_->OurTables(), service_->TablesAtRest());
    EXPECT_EQ(service_->PolicyRulesAtRest(), std::vector<std::string>{});
    EXPECT_EQ(InClient({"ip", "-o", "link", "show", "type", "tun"}), "");
    EXPECT_EQ(service_->Routing(), routing_before);
  }

  std::unique_ptr<NetworkLab> lab_;
  // Declared after the lab: server and service go while their namespaces still exist.
  std::unique_ptr<ovpn::testing::OpenVpnTestServer> server_;
  std::unique_ptr<host::testing::ServiceInNamespace> service_;
  std::unique_ptr<platform::LabLeakCheck> leak_check_;
};

TEST_F(OpenVpnConnectServiceTest, NothingLeaksFromConnectToDisconnect) {
  ASSERT_NO_FATAL_FAILURE(StartLeakCheck());
  // Before any protection the probes get through (the lab works) and the capture sees them.
  EXPECT_TRUE(leak_check_->EveryProbeCrosses());
  const std::string routing_before = service_->Routing();
  const std::optional<std::string> resolver_before = service_->Resolver();

  ServiceCertificate certificate;
  ASSERT_NO_FATAL_FAILURE(Certify("openvpn.getOrCreateCsr", certificate));
  ExpectConnects(certificate);
  ExpectConnected();
  EXPECT_EQ(PingServer(), kErrorSuccess);
  EXPECT_NE(service_->Resolver().value_or("").find(server_->server_tunnel_address()),
            std::string::npos);
  ExpectNoLeak("tunnel up");

  // The server vanishes: the session notices by its ping-restart and keeps trying; when the
  // server is back it gets in again by itself.
  server_->Kill();
  std::this_thread::sleep_for(kPingRestartNoticed);
  ExpectNoLeak("server gone");
  std::string reason;
  ASSERT_TRUE(server_->Restart(reason)) << reason;
  EXPECT_EQ(PingServerOnceBack(), kErrorSuccess) << ClientNetwork();
  EXPECT_EQ(service_->Ask("openvpn.isConnected"), TypedValue(true));

  // The service dies with its tunnel; its persistent rules stay.
  ASSERT_TRUE(service_->KillKeepingRules());
  ExpectNoLeak("service killed");
  ASSERT_TRUE(service_->Restart());
  ExpectNoLeak("service restarted");
  // The record of the last connect went with the process: the application connects anew.
  EXPECT_EQ(service_->Ask("openvpn.reconnect"), TypedValue(false));
  ExpectConnects(certificate);
  EXPECT_EQ(PingServer(), kErrorSuccess);

  // Suspended for a move: the rules stay, the tunnel is down, the request is forgotten.
  service_->Succeed({{"openvpn.suspendForMigration", std::nullopt}});
  EXPECT_EQ(service_->Ask("openvpn.isNetworkProtectionActive"), TypedValue(true));
  EXPECT_EQ(service_->Ask("openvpn.isConnected"), TypedValue(false));
  ExpectNoLeak("suspended");
  EXPECT_EQ(service_->Ask("openvpn.reconnect"), TypedValue(false));

  ExpectConnects(certificate);
  EXPECT_EQ(service_->Ask("openvpn.reconnect"), TypedValue(true));
  ExpectConnected();
  EXPECT_EQ(PingServer(), kErrorSuccess);
  service_->Succeed({{"openvpn.disconnect", std::nullopt}});
  EXPECT_EQ(service_->Ask("openvpn.isNetworkProtectionActive"), TypedValue(false));
  EXPECT_EQ(service_->Ask("openvpn.isConnected"), TypedValue(false));
  EXPECT_EQ(service_->Ask("openvpn.reconnect"), TypedValue(false));
  const std::vector<uint32_t> results = leak_check_->Probe();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], kErrorSuccess) << "to " << platform::kLabProbes[i].address << " protocol "
                                         << int{platform::kLabProbes[i].protocol};
  }
  ExpectNothingOfOursLeft(routing_before, resolver_before);
}

// A renewed request is committed by the first connect made with its certificate; until then the
// saved connect is void. The identity is also bound to the account id the WireGuard identity
// keeps: without it no connect gets past the identity check.
TEST_F(OpenVpnConnectServiceTest, TheIdentityFollowsRenewalAndTheAccount) {
  const std::string routing_before = service_->Routing();
  const std::optional<std::string> resolver_before = service_->Resolver();
  ServiceCertificate first;
  ASSERT_NO_FATAL_FAILURE(Certify("openvpn.getOrCreateCsr", first));
  ExpectConnects(first);
  EXPECT_EQ(PingServer(), kErrorSuccess);

  ServiceCertificate renewed;
  ASSERT_NO_FATAL_FAILURE(Certify("openvpn.renewCsr", renewed));
  EXPECT_NE(renewed.request_pem, first.request_pem);
  // The renewal voided the saved connect: the reconnect is refused, also the second time.
  EXPECT_EQ(service_->Ask("openvpn.reconnect"), TypedValue(false));
  EXPECT_EQ(service_->Ask("openvpn.reconnect"), TypedValue(false));

  ExpectConnects(renewed);
  ExpectConnected();
  EXPECT_EQ(PingServer(), kErrorSuccess);
  // Committed: the renewed identity is the current one, and the replaced key is gone.
  EXPECT_EQ(
      service_->Ask("openvpn.getOrCreateCsr", TypedValueMap{{"accountId", testing::kLabAccount},
                                                            {"deviceId", testing::kLabDevice}}),
      TypedValue(renewed.request_pem));
  ExpectRefused(first, "openvpn_local_identity_failed");
  EXPECT_EQ(service_->Ask("openvpn.isConnected"), TypedValue(true));
  service_->Succeed({{"openvpn.disconnect", std::nullopt}});

  service_->Succeed({{"wireguard.resetIdentity", std::nullopt}});
  ExpectRefused(renewed, "openvpn_local_identity_failed");
  ASSERT_TRUE(testing::SetLabAccount(*service_));
  ExpectConnects(renewed);
  EXPECT_EQ(PingServer(), kErrorSuccess);
  service_->Succeed({{"openvpn.disconnect", std::nullopt}});
  ExpectNothingOfOursLeft(routing_before, resolver_before);
}

// The server's address answers nothing at all: the connect gives up after its 25 seconds and
// leaves no tunnel behind, only the protections it prepared.
TEST_F(OpenVpnConnectServiceTest, NoServerGivesNoServerResponse) {
  server_->Kill();
  const std::string silence = "kivovpn_lab_silence";
  for (const std::string& command :
       {"add table inet " + silence,
        "add chain inet " + silence + " input { type filter hook input priority 0; }",
        "add rule inet " + silence + " input udp dport 1194 drop"}) {
    std::string output;
    ASSERT_EQ(
        platform::RunLabCommand({"ip", "netns", "exec", lab_->server(), "nft", command}, &output),
        kErrorSuccess)
        << output;
  }
  ServiceCertificate certificate;
  ASSERT_NO_FATAL_FAILURE(Certify("openvpn.getOrCreateCsr", certificate));
  const auto start = std::chrono::steady_clock::now();
  ExpectRefused(certificate, "openvpn_no_server_response");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(service_->Ask("openvpn.isConnected"), TypedValue(false));
  EXPECT_EQ(service_->Ask("openvpn.isNetworkProtectionActive"), TypedValue(true));
  EXPECT_EQ(InClient({"ip", "-o", "link", "show", "type", "tun"}), "");
  service_->Succeed({{"openvpn.disconnect", std::nullopt}});
  EXPECT_EQ(service_->Ask("openvpn.isNetworkProtectionActive"), TypedValue(false));
}

}  // namespace
}  // namespace kivovpn::openvpn
