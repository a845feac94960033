// The engine against Debian's openvpn 2.6 server in the network lab: the connect runs on a thread
// inside the client namespace, so its worker, socket, tunnel device and protection filters are
// made there. The kill switch is off, so nothing is filtered before the tunnel is bound; the
// transport socket carries the permit mark as the service's does, so the tunnel's own filters let
// the next session's transport pass.
#include "windows/runner/service/openvpn/openvpn_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "windows/runner/ovpn/testing/lab_tun_setup.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/openvpn/testing/test_user_store.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"
#include "windows/runner/service/wireguard/wireguard_identity.h"

namespace kivovpn::openvpn {
namespace {

constexpr uint32_t kTestUid = 4246;
constexpr char kCallerSid[] = "S-1-22-1-4246";
constexpr std::string_view kAccount = "acct-1";

struct FixedCaller final : dispatch::CallerAccountSource {
  std::string GetCallerAccount() override { return kCallerSid; }
};

platform::SecretBytes Secret(std::string_view text) { return {text.begin(), text.end()}; }

TEST(OpenVpnEngineNetnsTest, ConnectsReconnectsAndDisconnectsToIdle) {
  std::string reason;
  const std::unique_ptr<platform::NetworkLab> lab = platform::NetworkLab::Create(reason);
  if (!lab) {
    platform::MissingPrerequisite(reason);
    return;
  }
  const std::unique_ptr<ovpn::testing::OpenVpnTestServer> server =
      ovpn::testing::OpenVpnTestServer::Start(*lab, {}, reason);
  ASSERT_TRUE(server) << reason;

  testing::TestUserStore user(kTestUid);
  ASSERT_TRUE(user.root.MakeUserHome(kTestUid));
  const ovpn::testing::TestClientIdentity& client = server->client();
  OpenVpnIdentity identity{Secret({client.key_pem.data(), client.key_pem.size()}),
                           Secret(client.request_pem), Secret(kAccount), Secret("device_1")};
  ASSERT_TRUE(OpenVpnIdentityStore(user.store).SaveOpenVpnIdentity(OpenVpnIdentitySlot::kCurrent,
                                                                  identity));
  ASSERT_TRUE(user.store.Write(wireguard::kAccountIdEntry, Secret(kAccount)));

  OpenVpnImportRequest request;
  request.certificate_pem = client.certificate_pem;
  request.ca_certificate_pem = server->pki().ca_pem();
  request.tls_crypt_v2_client_key.assign(server->tls_crypt_v2_client_key().begin(),
                                         server->tls_crypt_v2_client_key().end());
  request.endpoint = ovpn::testing::OpenVpnTestServer::kAddress;
  request.address = server->ClientTunnelAddress(client) + "/24";
  request.addresses = {request.address};
  request.server_name = "server";
  request.dns = {server->server_tunnel_address()};
  request.ciphers = {"AES-256-GCM"};
  request.remote_cert_tls_server = true;
  request.settings.kill_switch = false;

  const native_diagnostics::NativeDiagnostics diagnostics(
      user.root.paths(), native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  FixedCaller caller;
  ASSERT_TRUE(platform::RunInNamespaceThread(lab->client(), [&] {
    const platform::CallerTokenScope as_user{platform::CallerToken::FromUid(kTestUid)};
    protection::NetworkProtection protection(
        protection::LabEnvironment(service::ProcessMode::kBroker));
    ASSERT_TRUE(protection.BindOwner(kCallerSid));
    OpenVpnEngine engine(OpenVpnEngineEnvironment{
        platform::SystemClock(), protection, user.store, diagnostics,
        native_diagnostics::SystemUtcClock(), caller, [] { return true; }, [] { return false; },
        [&lab] { return std::make_unique<ovpn::testing::LabTunSetup>(lab->client()); },
        platform::kFilterPermitMark, {}});

    ASSERT_TRUE(engine.Connect(request)) << engine.LastStatus();
    EXPECT_TRUE(engine.IsConnected());
    EXPECT_FALSE(engine.IsIdle());

    // The saved request takes the same identity up again, after stopping the first session.
    bool attempted = false;
    EXPECT_TRUE(engine.Reconnect(attempted)) << engine.LastStatus();
    EXPECT_TRUE(attempted);
    EXPECT_TRUE(engine.IsConnected());

    EXPECT_TRUE(engine.Disconnect()) << engine.LastStatus();
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_TRUE(engine.IsIdle());
    EXPECT_FALSE(engine.Reconnect(attempted));  // the disconnect forgot the request
    EXPECT_FALSE(attempted);
  }));

  std::ifstream log(diagnostics.NativeDiagnosticFilePath(native_diagnostics::kNativeDiagnosticLog));
  std::string line;
  int connected = 0;
  while (std::getline(log, line)) {
    if (line.find(" event=connection_attempt_snapshot ") == std::string::npos) continue;
    EXPECT_NE(line.find(" success=1 "), std::string::npos) << line;
    EXPECT_NE(line.find(" stage=connected "), std::string::npos) << line;
    ++connected;
  }
  EXPECT_EQ(connected, 2);
}

}  // namespace
}  // namespace kivovpn::openvpn
