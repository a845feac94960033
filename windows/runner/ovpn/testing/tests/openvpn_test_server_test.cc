/*
 * Runs a real openvpn server and client in a network lab and checks what they negotiate, push and
 * refuse. The fixture owns the lab, the server and the client, each needing the one before it. A
 * test starts the server, takes a profile from it and starts the client with that profile.
 * Starting the client does not wait for the tunnel, so tests wait for a log line before judging
 * the result. Much of the evidence is text in the two logs, so these checks depend on openvpn's
 * wording.
 */
#include "windows/runner/ovpn/testing/openvpn_test_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "windows/runner/ovpn/testing/reference_openvpn_client.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::ovpn::testing {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kConnectTimeout{20000};
constexpr milliseconds kPingTimeout{10000};
constexpr milliseconds kRefusalTimeout{20000};

class OpenVpnTestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = platform::NetworkLab::Create(reason);
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
  }
  void TearDown() override {
    // The client and the server go before the lab that holds their namespaces.
    client_.reset();
    server_.reset();
    lab_.reset();
  }

  void StartServer(OpenVpnTestServerOptions options = {}) {
    std::string error;
    server_ = OpenVpnTestServer::Start(*lab_, std::move(options), error);
    ASSERT_TRUE(server_) << error;
  }
  void StartClient(const SecretText& profile) {
    std::string error;
    client_ = ReferenceOpenVpnClient::Start(lab_->client(), profile, error);
    ASSERT_TRUE(client_) << error;
  }
  void ExpectConnected() {
    std::string error;
    ASSERT_TRUE(client_->WaitConnected(kConnectTimeout, error))
        << error << "\nserver:\n" << server_->Log();
  }
  // A network namespace belongs to a thread, so the ping runs on one in the client's namespace and
  // leaves by the client's routes. The result is a platform error code, with kErrorSuccess for an
  // answered ping.
  uint32_t PingFromClient(const std::string& address) {
    return platform::ResultInNamespaceThread(
        lab_->client(), [&] { return platform::LabPing(address, kPingTimeout); });
  }

  // Declared in the order they depend on each other, so plain destruction also ends the client
  // first and the lab last.
  std::unique_ptr<platform::NetworkLab> lab_;
  std::unique_ptr<OpenVpnTestServer> server_;
  std::unique_ptr<ReferenceOpenVpnClient> client_;
};

class OpenVpnTestServerCipherTest : public OpenVpnTestServerTest,
                                    public ::testing::WithParamInterface<const char*> {};

TEST_P(OpenVpnTestServerCipherTest, DebianClientConnectsAndPingsThroughTheTunnel) {
  OpenVpnTestServerOptions options;
  // Server and client are both given this one cipher, so the negotiation can only end with it or
  // fail.
  options.data_ciphers = {GetParam()};
  StartServer(options);
  StartClient(server_->ClientProfile({.data_ciphers = {GetParam()}}));
  ExpectConnected();
  // A completed handshake proves only the control channel; the ping sends data through the cipher
  // in both directions.
  EXPECT_EQ(PingFromClient(server_->server_tunnel_address()), platform::kErrorSuccess)
      << client_->Log();
  const std::string log = client_->Log();
  // The quotes are part of the searched text, so the whole cipher name has to match.
  EXPECT_NE(log.find(std::string("Data Channel: cipher '") + GetParam() + "'"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ifconfig " + server_->ClientTunnelAddress(server_->client())),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, OpenVpnTestServerCipherTest,
                         ::testing::Values("AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "AES-128-GCM" becomes "AES128GCM".
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(OpenVpnTestServerTest, RevokedClientIsRefusedAndOthersStillGetIn) {
  StartServer();
  std::string error;
  const TestClientIdentity* revoked = server_->AddClient("revoked", error);
  ASSERT_NE(revoked, nullptr) << error;
  // Revoked before the client starts, so its very first handshake already meets the new list.
  ASSERT_TRUE(server_->Revoke(*revoked, error)) << error;

  StartClient(server_->ClientProfile(*revoked));
  // Waiting for the refusal first gives the next check its meaning: before it, a missing
  // completion line could just mean the client was still connecting.
  EXPECT_TRUE(server_->WaitForLog("certificate revoked", kRefusalTimeout)) << server_->Log();
  EXPECT_EQ(client_->Log().find(kInitializationCompleted), std::string::npos);

  // StartClient creates the new client before the assignment drops the old one, so without this
  // reset both would run in the same namespace for a while.
  client_.reset();
  StartClient(server_->ClientProfile());
  ExpectConnected();
}

TEST_F(OpenVpnTestServerTest, PushesTheConfiguredOptions) {
  OpenVpnTestServerOptions options;
  options.tunnel_network = "10.77.0.0";
  options.push_routes = {"10.99.0.0 255.255.0.0"};
  options.push_dns_servers = {"10.77.0.53"};
  options.push_block_ipv6 = true;
  // Reaches the client as two options, "ping 5" and "ping-restart 30", which the list below looks
  // for.
  options.keepalive = TestServerKeepalive{5, 30};
  StartServer(options);
  StartClient(server_->ClientProfile());
  ExpectConnected();
  const std::string log = client_->Log();
  for (const char* pushed : {"route 10.99.0.0 255.255.0.0", "dhcp-option DNS 10.77.0.53",
                             "block-ipv6", "ping 5", "ping-restart 30",
                             "ifconfig 10.77.0.2 255.255.255.0"}) {
    EXPECT_NE(log.find(pushed), std::string::npos) << pushed << "\n" << log;
  }
  EXPECT_EQ(server_->server_tunnel_address(), "10.77.0.1");
}

TEST_F(OpenVpnTestServerTest, KillLeavesNothingAndRestartServesTheSameProfile) {
  StartServer();
  // Taken before the kill and used after the restart, so the server must come back with keys and
  // settings that still fit it.
  const SecretText profile = server_->ClientProfile();
  server_->Kill();
  EXPECT_FALSE(server_->IsRunning());
  // "ip link show" fails for an interface that does not exist, so an error here shows that the
  // tunnel device went with the process.
  EXPECT_NE(platform::RunLabCommand(
                {"ip", "-n", server_->namespace_name(), "link", "show", server_->tun_name()}),
            platform::kErrorSuccess);

  std::string error;
  ASSERT_TRUE(server_->Restart(error)) << error;
  EXPECT_TRUE(server_->IsRunning());
  StartClient(profile);
  ExpectConnected();
  EXPECT_EQ(PingFromClient(server_->server_tunnel_address()), platform::kErrorSuccess);
}

// The service's own identity: its key never leaves it, the CA signs its request, and the server
// pushes the address given to the request's name, which holds a space.
TEST_F(OpenVpnTestServerTest, IssuesForARequestMadeElsewhere) {
  StartServer();
  std::string error;
  // A second PKI plays the outside holder of a key. Only the key and the request it makes are of
  // use; its CA means nothing to the server.
  const std::unique_ptr<TestPki> elsewhere = TestPki::Create("elsewhere", error);
  ASSERT_TRUE(elsewhere) << error;
  std::optional<TestClientIdentity> identity =
      elsewhere->IssueClient("KivoVPN Windows", TestPki::Issuer::kTrusted, error);
  ASSERT_TRUE(identity) << error;
  const std::optional<IssuedCertificate> issued =
      server_->IssueForRequest(identity->request_pem, error);
  ASSERT_TRUE(issued) << error;
  // The server holds .1 and its own client .2, so the first name added gets .3.
  EXPECT_EQ(issued->tunnel_address, "10.8.0.3");
  // Replaces the certificate from the other PKI, which the server would refuse, with the one its
  // own CA issued for the same key.
  identity->certificate_pem = issued->certificate_pem;

  StartClient(server_->ClientProfile(*identity));
  ExpectConnected();
  EXPECT_NE(client_->Log().find("ifconfig 10.8.0.3 255.255.255.0"), std::string::npos)
      << client_->Log();
  // A renewed request of the same name keeps the address.
  const std::optional<TestClientIdentity> renewed =
      elsewhere->IssueClient("KivoVPN Windows", TestPki::Issuer::kTrusted, error);
  ASSERT_TRUE(renewed) << error;
  const std::optional<IssuedCertificate> again =
      server_->IssueForRequest(renewed->request_pem, error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->tunnel_address, "10.8.0.3");

  // These requests are well formed and signed, so the refusal is due to the name: a slash or a
  // leading space is not accepted, while the inner space above is.
  for (const char* name : {"../escape", " KivoVPN", "KivoVPN/x"}) {
    const std::optional<TestClientIdentity> unusable =
        elsewhere->IssueClient(name, TestPki::Issuer::kTrusted, error);
    ASSERT_TRUE(unusable) << error;
    EXPECT_FALSE(server_->IssueForRequest(unusable->request_pem, error)) << name;
  }
  EXPECT_FALSE(server_->IssueForRequest("not a request", error));
}

TEST_F(OpenVpnTestServerTest, RefusesAnUnusableClientName) {
  StartServer();
  std::string error;
  // The name rule holds for clients the server makes itself too, and a refusal must come with a
  // reason.
  EXPECT_EQ(server_->AddClient("../escape", error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kivovpn::ovpn::testing
