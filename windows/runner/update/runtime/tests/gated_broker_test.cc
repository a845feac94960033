/*
 * Exercises the launcher's gate, a pipe on which a newly started broker waits before it does its
 * work. The first test pins the exact environment and arguments a broker is given. The second
 * starts a small shell script through GatedBroker and follows the three ways out: resumed, dropped
 * and terminated. The last builds the same gate by hand around the real service binary, so that
 * the broker's own side of the gate is tested without GatedBroker.
 */
#include "windows/runner/update/runtime/gated_broker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/ipc/anonymous_pipe.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::runtime_launcher {
namespace {

TEST(BuildBrokerEnvironment, HoldsThePathTheRootAndTheGateOnly) {
  // The root "/" adds no KIVOVPN_ROOT entry, while "/tmp/root" adds one between the path and the
  // gate. Whole vectors are compared, so an extra variable or a changed order fails too.
  const std::vector<std::string> machine = {std::string(platform::kServicePathEntry),
                                            "KIVOVPN_START_GATE=3"};
  EXPECT_EQ(BuildBrokerEnvironment(platform::SystemPaths("/")), machine);
  const std::vector<std::string> test_root = {std::string(platform::kServicePathEntry),
                                              "KIVOVPN_ROOT=/tmp/root", "KIVOVPN_START_GATE=3"};
  EXPECT_EQ(BuildBrokerEnvironment(platform::SystemPaths("/tmp/root")), test_root);
  EXPECT_EQ(BrokerCommandLine("/opt/KivoVPN Runtime/1.0.17-ab/kivovpn-service", 4242),
            (std::vector<std::string>{"/opt/KivoVPN Runtime/1.0.17-ab/kivovpn-service",
                                      "--kivovpn-portable-broker", "4242"}));
}

// A stand-in broker: waits at the gate as the broker does and ends 0 when let through, 3 when
// its launcher let go without a word.
const std::vector<std::string> kStandIn = {
    "sh", "-c",
    "[ \"$(dd bs=1 count=1 <&$KIVOVPN_START_GATE 2>/dev/null | wc -c)\" = 1 ]"
    " && exit 0 || exit 3"};

TEST(GatedBroker, RunsOnlyOnceLetThroughAndIsEndedOtherwise) {
  const platform::HeldFile shell =
      platform::HeldFile::Open("/usr/bin/dash", platform::HeldKind::kRegularFile);
  ASSERT_TRUE(shell.IsOpen());
  const auto environment = BuildBrokerEnvironment(platform::SystemPaths("/"));
  uint32_t error = 0;

  auto resumed = GatedBroker::Start(shell.Handle(), kStandIn, environment, "/", error);
  ASSERT_NE(resumed, nullptr) << error;
  // Wait gives false when the 200 ms pass with the process still running.
  EXPECT_FALSE(resumed->process().Wait(200));  // held at the gate
  ASSERT_EQ(resumed->Resume(), platform::kErrorSuccess);
  EXPECT_TRUE(resumed->process().Wait(platform::kInfinite));
  // The script exits 0 only if it read exactly one byte from the gate; end of file would have
  // given 3.
  EXPECT_EQ(resumed->process().ExitCode(), 0u);

  // Dropped without a word: ended, never let through.
  auto dropped = GatedBroker::Start(shell.Handle(), kStandIn, environment, "/", error);
  ASSERT_NE(dropped, nullptr) << error;
  // Read before the reset, since the process object goes with the broker.
  const uint32_t pid = dropped->process().Identity().pid;
  dropped.reset();
  const auto gone = platform::ProcessRef::Open(pid, error);
  // Either outcome will do: the pid no longer opens, or it opens a process that has already ended.
  EXPECT_TRUE(gone == nullptr || !gone->IsAlive());

  auto terminated = GatedBroker::Start(shell.Handle(), kStandIn, environment, "/", error);
  ASSERT_NE(terminated, nullptr) << error;
  terminated->Terminate();
  EXPECT_FALSE(terminated->process().IsAlive());
  // 128 plus signal 9 is 137, which shows a kill and not the script's own 0 or 3.
  EXPECT_EQ(terminated->process().ExitCode(), 128u + 9u);
}

// The real service as a portable broker: a launcher that lets go of the gate without a word ends
// it before it does anything.
TEST(GatedBroker, ThePortableBrokerEndsWith1223WhenItsLauncherLetsGo) {
  const platform::HeldFile service =
      platform::HeldFile::Open(KIVOVPN_SERVICE_BINARY, platform::HeldKind::kRegularFile);
  ASSERT_TRUE(service.IsOpen());
  platform::TempRoot root;
  platform::UniqueHandle gate_read;
  platform::UniqueHandle gate_write;
  ASSERT_EQ(platform::CreateAnonymousPipe(gate_read, gate_write), platform::kErrorSuccess);
  const platform::InheritedHandle gate[] = {{gate_read.Get(), kBrokerGateNumber}};
  uint32_t error = 0;
  const auto broker = platform::StartBoundProgram(
      service.Handle(), BrokerCommandLine(KIVOVPN_SERVICE_BINARY, platform::CurrentProcessId()),
      BuildBrokerEnvironment(root.paths()), gate, "/", error);
  ASSERT_NE(broker, nullptr) << error;
  gate_read.Reset();
  EXPECT_FALSE(broker->Wait(200));  // held at the gate
  // No byte was ever written, so closing the write end gives the broker end of file. Were a copy
  // of that end still open elsewhere, the wait below, which has no timeout, would hang.
  gate_write.Reset();
  ASSERT_TRUE(broker->Wait(platform::kInfinite));
  EXPECT_EQ(broker->ExitCode(), platform::kErrorCancelled);
}

}  // namespace
}  // namespace kivovpn::runtime_launcher
