/*
 * Drives ShutdownServiceRuntime against fakes and checks its retry loop: how often it tries to
 * bring the runtime idle, which stages it writes, how often it reports and how long it asks to
 * sleep. StubbornRuntime decides how many tries fail, StageRecorder keeps the stage names in
 * order, and RecordingSleeper notes each delay without waiting, so the retries take no real time.
 * The fakes are made afresh for each case because their counts and lists only grow.
 */
#include "windows/runner/service/host/shutdown_service_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/service/host/testing/idle_serving_runtime.h"

namespace kivovpn::host {
namespace {

// Idle only after a given number of failed attempts.
class StubbornRuntime final : public ServingRuntime {
 public:
  explicit StubbornRuntime(int failures) : failures_(failures) {}
  bool RecoverPersisted(std::string& owner) override { return idle_.RecoverPersisted(owner); }
  bool BringRuntimeIdle() override {
    ++attempts;
    // The attempt is counted first, so with failures_ at 3 the calls 1 to 3 return false and the
    // fourth returns true; with 0 the first call succeeds.
    return attempts > failures_;
  }
  bool CleanupStaleDnsPolicy() override { return true; }
  bool SetClientApplication(const std::filesystem::path&) override { return true; }
  void ClearClientApplication() override {}
  bool AdmitClientProcess(const platform::ProcessRef&, platform::ProcessRef::AliveCheck) override {
    return true;
  }
  void ReleaseClientProcess() override {}
  void StopSnapshotService() override {}
  dispatch::SnapshotService& snapshot() override { return idle_; }
  dispatch::NetworkProtectionControl& protection() override { return idle_; }
  dispatch::WireGuardModule& wireguard() override { return idle_; }
  dispatch::OpenVpnModule& openvpn() override { return idle_; }

  int attempts = 0;

 private:
  int failures_;
  IdleServingRuntime idle_;
};

class StageRecorder final : public dispatch::NativeDiagnosticsWriter {
 public:
  void WriteBrokerStage(std::string_view stage) override { stages.emplace_back(stage); }
  void WriteLastOperation(std::string_view, std::string_view) override {}
  void WriteLastError(std::string_view, std::string_view) override {}
  void AppendNativeLogLine(std::string_view, std::string_view, std::string_view) override {}
  std::vector<std::string> stages;
};

class RecordingSleeper final : public platform::Sleeper {
 public:
  void SleepMs(uint64_t milliseconds) override { sleeps.push_back(milliseconds); }
  std::vector<uint64_t> sleeps;
};

TEST(ShutdownServiceRuntime, RetriesEvery250MsUntilTheRuntimeIsIdle) {
  struct Case {
    int failures;
    std::vector<std::string> stages;
  };
  // Three failures still expect a single shutdown_unconfirmed: the stage marks the state, not each
  // retry.
  const Case kCases[] = {
      {0, {"shutdown_pending", "shutdown_complete"}},
      {3, {"shutdown_pending", "shutdown_unconfirmed", "shutdown_complete"}},
  };
  for (const Case& c : kCases) {
    StubbornRuntime runtime(c.failures);
    StageRecorder diagnostics;
    RecordingSleeper sleeper;
    int reports = 0;
    ShutdownServiceRuntime(runtime, diagnostics, sleeper, [&] { ++reports; });
    EXPECT_EQ(diagnostics.stages, c.stages) << c.failures;
    EXPECT_EQ(runtime.attempts, c.failures + 1);
    EXPECT_EQ(reports, c.failures + 1);
    // Parentheses matter: they build c.failures copies of the delay, so 3 failures expect three
    // sleeps and 0 expects none, with no sleep after the successful attempt.
    EXPECT_EQ(sleeper.sleeps, std::vector<uint64_t>(c.failures, kShutdownRetryMs));
  }
}

}  // namespace
}  // namespace kivovpn::host
