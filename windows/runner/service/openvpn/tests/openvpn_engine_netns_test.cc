// The engine against Debian's openvpn 2.6 server in the network lab: the connect runs on a thread
// inside the client namespace, so its worker, socket, tunnel device and protection filters are
// made there. The kill switch is off, so nothing is filtered before the tunnel is bound; the
// transport socket carries the permit mark as the service's does, so the tunnel's own filters let
// the next session's transport pass.
#include "windows/runner/service/openvpn/openvpn_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/common/openvpn_identity/testing/test_user_store.h"
#include "windows/runner/ovpn/testing/lab_tun_setup.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/network/tunnel_nudge.h"
#include "windows/runner/service/openvpn/network_tun_setup.h"
#include "windows/runner/service/openvpn/testing/lab_engine_connect.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::openvpn {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kTestUid = 4246;
constexpr char kCallerSid[] = "S-1-22-1-4246";
constexpr std::string_view kAccount = "acct-1";

struct FixedCaller final : dispatch::CallerAccountSource {
  std::string GetCallerAccount() override { return kCallerSid; }
};

// The value of " key=" in a log line, empty when absent.
std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const size_t begin = at + key.size() + 2;
  return line.substr(begin, line.find_first_of(" \r", begin) - begin);
}

class OpenVpnEngineNetnsTest : public ::testing::Test {
 protected:
  // The lab, the server, and the server's client identity stored in `slot`. False when the test
  // cannot go on (it has been failed or its prerequisite reported).
  [[nodiscard]] bool Start(OpenVpnIdentitySlot slot = OpenVpnIdentitySlot::kCurrent) {
    std::string reason;
    lab_ = platform::NetworkLab::Create(reason);
    if (!lab_) {
      platform::MissingPrerequisite(reason);
      return false;
    }
    server_ = ovpn::testing::OpenVpnTestServer::Start(*lab_, {}, reason);
    EXPECT_TRUE(server_) << reason;
    if (!server_) return false;

    EXPECT_TRUE(user_.root.MakeUserHome(kTestUid));
    EXPECT_TRUE(testing::SaveLabEngineIdentity(user_.store, *server_, slot, kAccount));
    testing::FillLabEngineRequest(*server_, request_);
    return !::testing::Test::HasFailure();
  }

  // Runs the body with an engine on a thread inside the client namespace, as the test user. Its
  // sessions' adapters are configured by `new_tun_setup`, or given their address alone; its
  // nudges ask the tunnel's DNS servers through the adapter as the service's do.
  void InClient(const platform::Clock& clock, platform::Sleeper& sleeper,
                const std::function<void(OpenVpnEngine&)>& body, NewTunSetup new_tun_setup = {}) {
    if (!new_tun_setup) {
      new_tun_setup = [this] {
        return std::make_unique<ovpn::testing::LabTunSetup>(lab_->client());
      };
    }
    ASSERT_TRUE(platform::RunInNamespaceThread(lab_->client(), [&] {
      const platform::CallerTokenScope as_user{platform::CallerToken::FromUid(kTestUid)};
      protection::NetworkProtection protection(
          protection::LabEnvironment(service::ProcessMode::kBroker));
      ASSERT_TRUE(protection.BindOwner(kCallerSid));
      OpenVpnEngine engine(OpenVpnEngineEnvironment{
          clock,
          sleeper,
          protection,
          user_.store,
          diagnostics_,
          native_diagnostics::SystemUtcClock(),
          caller_,
          [] { return true; },
          [] { return false; },
          new_tun_setup,
          platform::kFilterPermitMark,
          {},
          nullptr,
          [&clock](const network::TunnelNetworkExpectation& expectation) {
            return network::SendTunnelNudge(wireguard::kDefaultApiHostName, expectation.dns_servers,
                                            expectation.interface_index, clock);
          }});
      body(engine);
    }));
  }

  // The connection-attempt lines of the log.
  std::vector<std::string> AttemptLines() const {
    std::ifstream log(
        diagnostics_.NativeDiagnosticFilePath(native_diagnostics::kNativeDiagnosticLog));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line)) {
      if (line.find(" event=connection_attempt_snapshot ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::unique_ptr<platform::NetworkLab> lab_;
  std::unique_ptr<ovpn::testing::OpenVpnTestServer> server_;
  testing::TestUserStore user_{kTestUid};
  const native_diagnostics::NativeDiagnostics diagnostics_{
      user_.root.paths(), native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller};
  FixedCaller caller_;
  OpenVpnImportRequest request_;
};

// The identity waits in the pending slot, as after a renewal: the first connection commits it.
TEST_F(OpenVpnEngineNetnsTest,
       ConnectsCommitsThePendingIdentityReconnectsUntilANewKeyAndDisconnects) {
  if (!Start(OpenVpnIdentitySlot::kPending)) return;
  InClient(platform::SystemClock(), platform::SystemSleeper(), [&](OpenVpnEngine& engine) {
    ASSERT_TRUE(engine.Connect(request_)) << engine.LastStatus();
    EXPECT_TRUE(engine.IsConnected());
    EXPECT_FALSE(engine.IsIdle());
    const OpenVpnIdentityStore identities(user_.store);
    OpenVpnIdentity current;
    ASSERT_TRUE(identities.LoadOpenVpnIdentity(OpenVpnIdentitySlot::kCurrent, current));
    EXPECT_EQ(AsText(current.csr_pem), server_->client().request_pem);
    bool absent = false;
    EXPECT_FALSE(identities.LoadOpenVpnIdentity(OpenVpnIdentitySlot::kPending, current, &absent));
    EXPECT_TRUE(absent);

    // The saved request takes the same identity up again, after stopping the first session.
    bool attempted = false;
    EXPECT_TRUE(engine.Reconnect(attempted)) << engine.LastStatus();
    EXPECT_TRUE(attempted);
    EXPECT_TRUE(engine.IsConnected());

    // A new key for another device drops the saved request: no reconnect with the old
    // certificate; the running session is left alone.
    platform::SecretBytes csr;
    ASSERT_TRUE(engine.GetOrCreateCsr(kAccount, "device_2", false, csr));
    EXPECT_FALSE(engine.Reconnect(attempted));
    EXPECT_FALSE(attempted);
    EXPECT_TRUE(engine.IsConnected());

    EXPECT_TRUE(engine.Disconnect()) << engine.LastStatus();
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_TRUE(engine.IsIdle());
  });
  const std::vector<std::string> lines = AttemptLines();
  EXPECT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(Field(line, "success"), "1") << line;
    EXPECT_EQ(Field(line, "stage"), "connected") << line;
  }
}

// The server's namespace drops the client's packets; the engine's clock is a fake one that the
// test moves on while the connect waits, so the 25 seconds pass at once.
TEST_F(OpenVpnEngineNetnsTest, AServerThatNeverAnswersEndsTheWaitStoppedWithNoServerResponse) {
  if (!Start()) return;
  ASSERT_TRUE(testing::SilenceLabServer(lab_->server()));

  InClient(user_.clock, user_.sleeper, [&](OpenVpnEngine& engine) {
    // Another thread of the same namespace, and of the same caller.
    std::future<bool> connect = std::async(std::launch::async, [&] {
      const platform::CallerTokenScope as_user{platform::CallerToken::FromUid(kTestUid)};
      return engine.Connect(request_);
    });
    while (connect.wait_for(20ms) != std::future_status::ready) user_.clock.Advance(500);
    EXPECT_FALSE(connect.get());
    EXPECT_EQ(engine.LastStatus(), kNoServerResponse);
    EXPECT_TRUE(engine.IsIdle());  // stopped before the answer
  });
  const std::vector<std::string> lines = AttemptLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Field(lines[0], "success"), "0") << lines[0];
  EXPECT_EQ(Field(lines[0], "received"), "0") << lines[0];
  EXPECT_EQ(Field(lines[0], "failure_before_stop"), kTransportStarted) << lines[0];
  EXPECT_GE(std::stoull(Field(lines[0], "engine_connect_ms")), kConnectWaitMs) << lines[0];
}

// The deep probe nudges the tunnel through the adapter the network layer configured, towards the
// server's tunnel address: a live server carries the query and the refusal comes back; once the
// server's namespace drops the client's datagrams the session stays up but the nudge goes
// unanswered for the whole wait.
TEST_F(OpenVpnEngineNetnsTest, TheDeepProbeFindsAServerThatFellSilentUnanswered) {
  if (!Start()) return;
  const std::filesystem::path etc = user_.root.path() / "etc";
  std::filesystem::create_directories(etc);
  std::ofstream(etc / "resolv.conf", std::ios::binary) << "nameserver 198.18.1.53\n";

  InClient(
      platform::SystemClock(), platform::SystemSleeper(),
      [&](OpenVpnEngine& engine) {
        ASSERT_TRUE(engine.Connect(request_)) << engine.LastStatus();
        const auto probe = [&] {
          snapshot::TunnelDiagnostics record;
          engine.ProbeOpenVpnForDiagnostics(record, kCallerSid, OpenVpnProbeDepth::kDeep);
          return record;
        };
        auto start = std::chrono::steady_clock::now();
        const snapshot::TunnelDiagnostics live = probe();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the answer ends the wait
        EXPECT_TRUE(live.connected);
        EXPECT_FALSE(live.unanswered);

        ASSERT_TRUE(testing::SilenceLabServer(lab_->server()));
        // An answer to the live probe still on its way (one query went to each DNS server), or
        // counted late by the session, ends a wait early; after it nothing more comes.
        snapshot::TunnelDiagnostics silent;
        for (int attempt = 0; attempt < 3 && !silent.unanswered; ++attempt) {
          start = std::chrono::steady_clock::now();
          silent = probe();
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(silent.connected);
        EXPECT_TRUE(silent.unanswered);
        EXPECT_TRUE(engine.Disconnect()) << engine.LastStatus();
      },
      MakeNetworkTunSetupFactory(user_.root.paths(), platform::SystemClock()));
}

}  // namespace
}  // namespace kivovpn::openvpn
