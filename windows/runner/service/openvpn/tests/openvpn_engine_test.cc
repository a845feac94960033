// The engine without a tunnel: a test user's real secure store and native log in a private root,
// real protection in the broker's mode that is never asked to install anything (the connects
// below end before the filters, or run with the kill switch off), and the states a session leaves
// (deferred clean-up, an owner, a recorded attempt) planted through the test-only seam.
#include "windows/runner/service/openvpn/openvpn_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "windows/runner/common/openvpn_identity/testing/test_certificate_authority.h"
#include "windows/runner/common/openvpn_identity/testing/test_user_store.h"
#include "windows/runner/common/wireguard_identity/wireguard_identity.h"
#include "windows/runner/service/openvpn/testing/openvpn_engine_testing.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;
using snapshot::TunnelDiagnostics;
using testing::OpenVpnEngineTesting;

constexpr uint32_t kTestUid = 4244;
constexpr char kOwner[] = "S-1-22-1-4244";
constexpr char kOther[] = "S-1-22-1-4245";
constexpr std::string_view kAccount = "acct-1";
constexpr std::string_view kDevice = "device_1";
constexpr char kTlsCryptV2Key[] =
    "-----BEGIN OpenVPN tls-crypt-v2 client key-----\nQUJD\n"
    "-----END OpenVPN tls-crypt-v2 client key-----\n";

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct FixedUtcClock final : native_diagnostics::UtcClock {
  native_diagnostics::UtcTime Now() const override {
    return native_diagnostics::UtcTime{std::chrono::milliseconds{1'765'767'845'678}};
  }
};

// Moves the engine's clock instead of waiting, and runs the test's step at a sleep.
class ScriptedSleeper final : public platform::Sleeper {
 public:
  explicit ScriptedSleeper(platform::FakeClock& clock) : clock_(clock) {}
  void SleepMs(uint64_t ms) override {
    ++sleeps;
    clock_.Advance(ms);
    if (on_sleep) std::exchange(on_sleep, nullptr)();
  }
  int sleeps = 0;
  std::function<void()> on_sleep;

 private:
  platform::FakeClock& clock_;
};

struct ScriptedCaller final : dispatch::CallerAccountSource {
  std::string GetCallerAccount() override { return sid; }
  std::string sid = kOwner;
};

// How a deferred clean-up step fails before it succeeds.
enum class StepFailure { kReturnsFalse, kThrows };

// A deferred clean-up step that fails a given number of times, then succeeds.
network::DeferredCleanupStep FailingStep(int failures, int& runs,
                                         StepFailure failure = StepFailure::kReturnsFalse) {
  return [failures, &runs, failure] {
    ++runs;
    if (runs > failures) return true;
    if (failure == StepFailure::kThrows) throw std::runtime_error("step failed");
    return false;
  };
}

class OpenVpnEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(user_.root.MakeUserHome(kTestUid)); }

  // The log's lines of one event, in order.
  std::vector<std::string> LogLines(std::string_view event) const {
    std::ifstream in(
        diagnostics_.NativeDiagnosticFilePath(native_diagnostics::kNativeDiagnosticLog));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" event=" + std::string(event) + " ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  size_t LogSize() const {
    std::ifstream in(
        diagnostics_.NativeDiagnosticFilePath(native_diagnostics::kNativeDiagnosticLog),
        std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }

  TunnelDiagnostics Probe(std::string_view sid,
                          OpenVpnProbeDepth depth = OpenVpnProbeDepth::kShallow) {
    TunnelDiagnostics record;
    engine_.ProbeOpenVpnForDiagnostics(record, sid, depth);
    return record;
  }

  bool Nudge(const network::TunnelNetworkExpectation& expectation) {
    nudges_.push_back(expectation);
    return nudge_sent_;
  }

  std::shared_ptr<network::CommandControl> PlantCleanup(
      std::vector<network::DeferredCleanupStep> steps) {
    auto control = std::make_shared<network::CommandControl>();
    control->deferred_cleanup = std::move(steps);
    OpenVpnEngineTesting::PlantPendingCleanup(engine_, control);
    return control;
  }

  testing::TestUserStore user_{kTestUid};
  const FixedUtcClock utc_{};
  const native_diagnostics::NativeDiagnostics diagnostics_{
      user_.root.paths(), utc_, native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller};
  protection::NetworkProtection protection_{
      protection::LabEnvironment(service::ProcessMode::kBroker)};
  ScriptedCaller caller_;
  int driver_checks_ = 0;
  bool restart_pending_ = false;
  ScriptedSleeper sleeper_{user_.clock};
  // The nudges the engine sent, and whether the next one goes out.
  std::vector<network::TunnelNetworkExpectation> nudges_;
  bool nudge_sent_ = true;
  OpenVpnEngine engine_{OpenVpnEngineEnvironment{user_.clock,
                                                 sleeper_,
                                                 protection_,
                                                 user_.store,
                                                 diagnostics_,
                                                 utc_,
                                                 caller_,
                                                 [this] {
                                                   ++driver_checks_;
                                                   return false;
                                                 },
                                                 [this] { return restart_pending_; },
                                                 {},
                                                 std::nullopt,
                                                 {},
                                                 nullptr,
                                                 [this](const auto& e) { return Nudge(e); }}};
};

TEST_F(OpenVpnEngineTest, StopWithNothingRunningOnlyMovesTheCounter) {
  OpenVpnEngineTesting::SetSessionOwner(engine_, kOwner);
  const TunnelDiagnostics before = Probe(kOwner);
  EXPECT_TRUE(engine_.Suspend());
  TunnelDiagnostics after = Probe(kOwner);
  EXPECT_EQ(after.generation, before.generation + 1);
  after.generation = before.generation;
  EXPECT_EQ(after, before);  // clean-up state still "unknown": no attempt was recorded
  EXPECT_EQ(LogSize(), 0u);
  EXPECT_TRUE(engine_.IsIdle());

  OpenVpnEngineTesting::RecordAttempt(engine_, {.code = kCoreStalled, .connect_ms = 25000});
  ASSERT_EQ(LogLines("connection_attempt_snapshot").size(), 1u);
  EXPECT_EQ(Probe(kOwner).cleanup_state, snapshot::kStateUnknown);
  EXPECT_TRUE(engine_.Suspend());
  const TunnelDiagnostics recorded = Probe(kOwner);
  EXPECT_EQ(recorded.cleanup_state, snapshot::kStateCompleted);
  EXPECT_TRUE(recorded.active);
  EXPECT_TRUE(recorded.attempt_failed);
  EXPECT_FALSE(recorded.cleanup_failed);
  EXPECT_EQ(recorded.last_error, kStatusOther);  // the core-stalled code classifies as "other"
  EXPECT_TRUE(LogLines("cleanup_snapshot").empty());
  EXPECT_EQ(engine_.LastStatus(), kConnectionFailed);  // a stop that succeeds sets no status
}

TEST_F(OpenVpnEngineTest, LeftoverCleanupIsRetriedByTheNextDisconnectUntilIdle) {
  int returns_false = 0;
  int throws = 0;
  const auto control =
      PlantCleanup({FailingStep(1, returns_false), FailingStep(1, throws, StepFailure::kThrows)});
  control->cleanup_failure_count = 1;  // the tear-down that left the steps recorded a failure
  OpenVpnEngineTesting::SetSessionOwner(engine_, kOwner);
  EXPECT_FALSE(engine_.IsIdle());

  EXPECT_FALSE(engine_.Disconnect());
  EXPECT_EQ(engine_.LastStatus(), kCleanupFailed);
  EXPECT_FALSE(engine_.IsIdle());
  const TunnelDiagnostics stuck = Probe(kOwner);
  EXPECT_TRUE(stuck.active);
  EXPECT_TRUE(stuck.cleanup_failed);
  EXPECT_EQ(stuck.cleanup_state, snapshot::kStateFailed);
  std::vector<std::string> lines = LogLines("cleanup_snapshot");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" complete=0 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" pending_groups=2 "), std::string::npos) << lines[0];

  EXPECT_TRUE(engine_.Disconnect());
  EXPECT_TRUE(engine_.IsIdle());
  EXPECT_EQ(returns_false, 2);
  EXPECT_EQ(throws, 2);
  EXPECT_TRUE(control->deferred_cleanup.empty());
  EXPECT_FALSE(Probe(kOwner).cleanup_failed);
  lines = LogLines("cleanup_snapshot");
  ASSERT_EQ(lines.size(), 2u);  // complete, written because the clean-up had recorded failures
  EXPECT_NE(lines[1].find(" complete=1 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" pending_groups=0 "), std::string::npos) << lines[1];
}

TEST_F(OpenVpnEngineTest, IncompleteCleanupIsLoggedAtMostOncePerFiveSeconds) {
  int runs = 0;
  PlantCleanup({FailingStep(1000, runs)});
  EXPECT_FALSE(engine_.Suspend());
  EXPECT_FALSE(engine_.Suspend());
  EXPECT_EQ(LogLines("cleanup_snapshot").size(), 1u);
  user_.clock.Advance(4999);
  EXPECT_FALSE(engine_.Suspend());
  EXPECT_EQ(LogLines("cleanup_snapshot").size(), 1u);
  user_.clock.Advance(1);
  EXPECT_FALSE(engine_.DeleteProfile());
  EXPECT_EQ(LogLines("cleanup_snapshot").size(), 2u);
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(engine_.LastStatus(), kCleanupFailed);
}

TEST_F(OpenVpnEngineTest, ProbeAnswersOnlyTheOwnerAndNeverWaits) {
  OpenVpnEngineTesting::SetSessionOwner(engine_, kOwner);
  OpenVpnEngineTesting::RecordAttempt(engine_, {.code = kStatusNone, .success = true});
  const TunnelDiagnostics owned = Probe(kOwner);
  EXPECT_TRUE(owned.active);
  EXPECT_TRUE(engine_.IsOpenVpnProbeCurrent(kOwner, owned));
  EXPECT_EQ(Probe(kOther), TunnelDiagnostics::Init());
  EXPECT_EQ(Probe(""), TunnelDiagnostics::Init());
  EXPECT_FALSE(engine_.IsOpenVpnProbeCurrent(kOther, owned));
  EXPECT_TRUE(engine_.IsOpenVpnProbeCurrent(kOther, TunnelDiagnostics::Init()));

  // A stop whose clean-up step blocks holds the engine mutex meanwhile.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  PlantCleanup({[&entered, released] {
    entered.set_value();
    released.wait();
    return true;
  }});
  std::future<bool> stop = std::async(std::launch::async, [this] { return engine_.Suspend(); });
  entered.get_future().wait();
  EXPECT_EQ(Probe(kOwner), TunnelDiagnostics::Init());
  EXPECT_FALSE(engine_.IsOpenVpnProbeCurrent(kOwner, owned));
  release.set_value();
  EXPECT_TRUE(stop.get());
  EXPECT_FALSE(engine_.IsOpenVpnProbeCurrent(kOwner, owned));  // the stop moved the counter
  EXPECT_TRUE(engine_.IsOpenVpnProbeCurrent(kOwner, Probe(kOwner)));
}

// The deep probe of a connected session nudges the tunnel through its adapter and reads the
// server's traffic on the engine's clock: a server that sends nothing leaves the tunnel unanswered
// after three seconds; without a nudge sent there is no verdict and no wait.
TEST_F(OpenVpnEngineTest, TheDeepProbeWaitsForTheServerToAnswerANudge) {
  OpenVpnEngineTesting::SetSessionOwner(engine_, kOwner);
  OpenVpnEngineTesting::PlantConnectedSession(engine_, {"10.8.0.1"}, 7);
  EXPECT_TRUE(Probe(kOwner).connected);
  EXPECT_TRUE(nudges_.empty());  // the shallow probe asks nothing
  const struct {
    const char* name;
    bool sent;
    bool unanswered;
    uint64_t waited_ms;
  } cases[] = {
      {"a silent server", true, true, 3000},
      {"no nudge sent", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nudge_sent_ = c.sent;
    nudges_.clear();
    const uint64_t before = user_.clock.NowMs();
    const TunnelDiagnostics record = Probe(kOwner, OpenVpnProbeDepth::kDeep);
    EXPECT_TRUE(record.connected);
    EXPECT_EQ(record.unanswered, c.unanswered);
    EXPECT_EQ(user_.clock.NowMs() - before, c.waited_ms);
    ASSERT_EQ(nudges_.size(), 1u);
    EXPECT_EQ(nudges_[0].dns_servers, std::vector<std::string>{"10.8.0.1"});
    EXPECT_EQ(nudges_[0].interface_index, 7u);
  }
}

// A moment's hold of the engine mutex, as an operation's, does not cost the probe its record.
TEST_F(OpenVpnEngineTest, AMomentsHoldOfTheEngineMutexCostsTheProbeNothing) {
  OpenVpnEngineTesting::SetSessionOwner(engine_, kOwner);
  OpenVpnEngineTesting::PlantConnectedSession(engine_, {"10.8.0.1"}, 7);
  std::promise<void> held;
  std::thread holder([&] {
    const std::unique_lock lock = OpenVpnEngineTesting::LockEngine(engine_);
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });
  held.get_future().wait();
  const TunnelDiagnostics record = Probe(kOwner);
  holder.join();
  EXPECT_TRUE(record.active);
  EXPECT_TRUE(record.connected);
}

// A stop during the wait ends it at the next read, which no longer reaches the session the stop
// destroyed; the probe then gives the unavailable record.
TEST_F(OpenVpnEngineTest, AStopDuringTheNudgeWaitEndsItWithoutReadingTheSession) {
  OpenVpnEngineTesting::SetSessionOwner(engine_, kOwner);
  OpenVpnEngineTesting::PlantConnectedSession(engine_, {"10.8.0.1"}, 7);
  sleeper_.on_sleep = [this] { EXPECT_TRUE(engine_.Suspend()); };
  EXPECT_EQ(Probe(kOwner, OpenVpnProbeDepth::kDeep), TunnelDiagnostics::Init());
  EXPECT_EQ(sleeper_.sleeps, 1);
  EXPECT_TRUE(engine_.IsIdle());
}

TEST_F(OpenVpnEngineTest, CertificateRequestNeedsPlainIds) {
  SecretBytes pem(Bytes("untouched"));
  for (const auto& [account, device] : {std::pair{"acct.1", "device_1"},
                                        {"acct-1", "device.1"},
                                        {"", "device_1"},
                                        {"acct-1", ""}}) {
    EXPECT_FALSE(engine_.GetOrCreateCsr(account, device, false, pem)) << account << "/" << device;
    EXPECT_FALSE(engine_.GetOrCreateCsr(account, device, true, pem)) << account << "/" << device;
  }
  EXPECT_EQ(pem, SecretBytes(Bytes("untouched")));
  SecretBytes stored;
  EXPECT_FALSE(user_.store.ReadValue(kCurrentIdentityEntry, stored));
  EXPECT_FALSE(user_.store.ReadValue(kPendingIdentityEntry, stored));

  EXPECT_TRUE(engine_.GetOrCreateCsr(kAccount, kDevice, false, pem));
  EXPECT_TRUE(user_.store.ReadValue(kCurrentIdentityEntry, stored));
}

TEST_F(OpenVpnEngineTest, ReconnectWithoutASavedRequestIsNotAttempted) {
  bool attempted = true;
  EXPECT_FALSE(engine_.Reconnect(attempted));
  EXPECT_FALSE(attempted);
  EXPECT_EQ(driver_checks_, 0);
}

// The connect's refusals before any filter or tunnel: the request, then the identity and the
// account; a request that passes both reaches the driver check (the kill switch is off, so the
// protection's prepare installs nothing), which answers unusable here.
TEST_F(OpenVpnEngineTest, ConnectRefusalsBeforeTheTunnel) {
  const testing::TestCertificateAuthority ca;
  SecretBytes csr;
  ASSERT_TRUE(engine_.GetOrCreateCsr(kAccount, kDevice, false, csr));
  const std::string own_certificate = ca.IssueForRequest(AsText(csr));
  const std::string foreign_certificate = ca.IssueForKey(testing::MakePrivateKeyPem());
  ASSERT_FALSE(own_certificate.empty());

  const auto request = [&](const std::string& certificate) {
    auto r = std::make_unique<OpenVpnImportRequest>();
    r->certificate_pem = certificate;
    r->ca_certificate_pem = ca.CertificatePem();
    r->tls_crypt_v2_client_key = kTlsCryptV2Key;
    r->endpoint = "192.0.2.1";
    r->address = "10.8.0.2/24";
    r->addresses = {"10.8.0.2/24"};
    r->server_name = "server_1";
    r->dns = {"10.8.0.1"};
    r->ciphers = {"AES-256-GCM"};
    r->remote_cert_tls_server = true;
    r->settings.kill_switch = false;
    return r;
  };
  const struct {
    const char* name;
    std::string certificate;
    std::optional<std::string_view> account_entry;
    std::string caller;
    bool restart_pending;
    bool remote_cert_tls_server;
    std::string_view status;
  } cases[] = {
      {"passes to the driver", own_certificate, kAccount, kOwner, false, true, kAdapterFailed},
      {"driver restart pending", own_certificate, kAccount, kOwner, true, true,
       kDriverRestartRequired},
      {"remote certificate unchecked", own_certificate, kAccount, kOwner, false, false,
       kProfileRejected},
      {"no identity for the certificate", foreign_certificate, kAccount, kOwner, false, true,
       kLocalIdentityFailed},
      {"no account entry", own_certificate, std::nullopt, kOwner, false, true,
       kLocalIdentityFailed},
      {"another account", own_certificate, "acct-2", kOwner, false, true, kLocalIdentityFailed},
      {"account differs in case", own_certificate, "ACCT-1", kOwner, false, true,
       kLocalIdentityFailed},
      {"no caller account", own_certificate, kAccount, "", false, true, kLocalIdentityFailed},
  };
  for (const auto& c : cases) {
    if (c.account_entry) {
      ASSERT_TRUE(user_.store.Write(wireguard::kAccountIdEntry, Bytes(*c.account_entry)));
    } else {
      ASSERT_TRUE(user_.store.Delete(wireguard::kAccountIdEntry));
    }
    caller_.sid = c.caller;
    restart_pending_ = c.restart_pending;
    const int driver_checks = driver_checks_;
    const auto r = request(c.certificate);
    r->remote_cert_tls_server = c.remote_cert_tls_server;
    EXPECT_FALSE(engine_.Connect(*r)) << c.name;
    EXPECT_EQ(engine_.LastStatus(), c.status) << c.name;
    const bool reaches_driver = c.status == kAdapterFailed || c.status == kDriverRestartRequired;
    EXPECT_EQ(driver_checks_ - driver_checks, reaches_driver ? 1 : 0) << c.name;
    EXPECT_TRUE(engine_.IsIdle()) << c.name;
  }
  bool attempted = true;
  EXPECT_FALSE(engine_.Reconnect(attempted));  // no refused connect saves its request
  EXPECT_FALSE(attempted);
}

}  // namespace
}  // namespace kivovpn::openvpn
