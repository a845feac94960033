// The session's client on our engine against Debian's openvpn 2.6 server in the network lab, with
// the real protections of the client namespace: the tunnel comes up, the protections bind to its
// adapter, and the session's records follow.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "windows/runner/ovpn/testing/lab_tun_setup.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/network/active_expectation_slot.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/openvpn/openvpn_session.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::openvpn {
namespace {

using namespace std::chrono_literals;

// The session's worker as the engine runs it: the thread's bindings, the engine's connect, then
// the session marked finished.
class SessionWorker {
 public:
  // The lambda refers to the client and to this object, so the client must outlive the worker; the
  // test declares it earlier, and it is therefore destroyed later.
  SessionWorker(Client& client, const std::string& ns)
      : thread_([&client, ns, this] {
          entered_ = platform::RunInNamespaceThread(ns, [&] {
            // These bindings hold for the worker thread and must surround Connect: a status set on
            // an unbound thread would leave the client's progress record without its errors.
            const network::ScopedEngineProgress progress(&client.progress());
            const network::ScopedExpectationSlot slot(&client.expectation_slot());
            const network::ScopedCommandControl control(client.command_control().get());
            status_ = client.Connect();
          });
          {
            // The flags change under the session mutex and the notify follows once it is released.
            // A waiter whose predicate looks at finished therefore wakes when Connect returns
            // early, instead of sitting out its whole timeout.
            std::lock_guard lock(client.session_mutex());
            client.flags().connected = false;
            client.flags().finished = true;
            client.flags().worker_done = true;
          }
          client.session_changed().notify_all();
        }) {}
  ~SessionWorker() {
    // An ASSERT that returns from the test early leaves the thread unjoined, and destroying a
    // joinable std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
  }
  // Joins before it reads, so status_ and entered_ need no lock. Call it once: a second join on
  // the same thread throws.
  ovpn::ConnectStatus Join() {
    thread_.join();
    EXPECT_TRUE(entered_);
    return status_;
  }

 private:
  ovpn::ConnectStatus status_;
  bool entered_ = false;
  // Declared last, so status_ and entered_ are initialised before the thread that writes them
  // starts.
  std::thread thread_;
};

TEST(OpenVpnSessionNetns, TheTunnelComesUpWithTheProtectionsBoundToItsAdapter) {
  std::string reason;
  const std::unique_ptr<platform::NetworkLab> lab = platform::NetworkLab::Create(reason);
  if (!lab) return platform::MissingPrerequisite(reason);
  const std::unique_ptr<ovpn::testing::OpenVpnTestServer> server =
      ovpn::testing::OpenVpnTestServer::Start(*lab, {}, reason);
  ASSERT_TRUE(server) << reason;

  OpenVpnStatus status;
  protection::NetworkProtection protection(
      protection::LabEnvironment(service::ProcessMode::kBroker));
  // As the broker does for the signed-in caller before a connect.
  ASSERT_TRUE(protection.BindOwner(protection::kOwnerSid));
  // Kill switch off: the tunnel binds without a prepared set.
  constexpr protection::NetworkProtectionSettings kSettings{false, true, false};
  // The client works on this status and these protections, so both are declared before it and
  // outlive it. The setup factory reads lab when it is called, so lab must live as long.
  SessionEnvironment env{platform::SystemClock(), status, protection, [&lab] {
                           return std::make_unique<ovpn::testing::LabTunSetup>(lab->client());
                         }};
  Client client(std::move(env), kSettings);
  ovpn::ClientConfig config;
  const ovpn::testing::SecretText profile = server->ClientProfile();
  config.content.assign(profile.begin(), profile.end());
  config.tun_name = "kvsession0";
  const ovpn::EvalResult eval = client.EvalConfig(config);
  ASSERT_FALSE(eval.error) << eval.message;
  // An absolute time in milliseconds, not a duration; reaching CONNECTED sets it back to 0, which
  // is checked below.
  client.command_control()->deadline = platform::SystemClock().NowMs() + kSessionDeadlineMs;

  SessionWorker worker(client, lab->client());
  {
    std::unique_lock lock(client.session_mutex());
    client.session_changed().wait_for(
        lock, 20s, [&] { return client.flags().connected || client.flags().finished; });
    ASSERT_TRUE(client.flags().connected) << status.Last();
  }
  EXPECT_NE(client.adapter_luid(), 0u);
  EXPECT_EQ(client.command_control()->deadline.load(), 0u);
  // The EXPECTs in the lambda look at the protections from inside the client's namespace; the
  // outer one checks that the thread got into it.
  EXPECT_TRUE(platform::RunInNamespaceThread(lab->client(), [&] {
    EXPECT_TRUE(protection.IsTunnelPhaseActive(protection::VpnProtocol::kOpenVpn));
    EXPECT_EQ(protection.GetProtectedTunnelLuid(), client.adapter_luid());
  }));
  const network::EngineProgressSnapshot progress = network::CopyEngineProgress(client.progress());
  EXPECT_EQ(progress.highest_stage, network::kEngineStageConnected);
  EXPECT_EQ(progress.last_event, "CONNECTED");
  EXPECT_TRUE(progress.peer_ready);
  EXPECT_GT(progress.packets_received, 0u);
  EXPECT_EQ(progress.first_error, "none");
  // A connected session keeps the last progress code of its attempt.
  EXPECT_EQ(status.Last(), kTransportStarted);

  // Stop is called while the worker is still inside Connect, and Join then waits for that Connect
  // to return. An ending asked for this way must come back without an error.
  client.Stop();
  const ovpn::ConnectStatus ended = worker.Join();
  EXPECT_FALSE(ended.error) << ended.status << " " << ended.message;
  EXPECT_EQ(network::CopyEngineProgress(client.progress()).last_event, "DISCONNECTED");
  EXPECT_TRUE(platform::RunInNamespaceThread(lab->client(), [&] {
    EXPECT_TRUE(protection.Remove(protection::VpnProtocol::kOpenVpn));
  }));
}

}  // namespace
}  // namespace kivovpn::openvpn
