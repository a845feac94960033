// A start of the client while another process holds the instance lock: it activates a real
// instance and ends with 0, and refuses an impostor with the message and 1, without a window.
#include "windows/runner/client/host/run_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "windows/runner/client/host/instance_activation.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/session_objects.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the window in the child process. The child's main thread only sleeps and reads the
// flag, so a message has to come in on another thread, which is why the flag is atomic.
class AnsweringTarget final : public WindowMessageTarget {
 public:
  bool Post(uint32_t message) override {
    // Once set the flag stays set, so a different message arriving later does not clear it.
    activated = activated || message == kActivateInstanceMessage;
    return true;
  }
  std::atomic<bool> activated{false};
};

class RunClientTest : public ::testing::Test {
 protected:
  // Only the parent is made here, because one test needs to make the session folder itself with a
  // mode of its own.
  void SetUp() override { fs::create_directories(root_.paths().SessionRun(0).parent_path()); }

  // A process of this test program that holds the lock and answers on the activation socket.
  std::unique_ptr<platform::TestChild> StartLockHolder() {
    // The exit code tells the test what happened: 100 when the folder or lock was not had, 1 when
    // the activation message came, 0 when it did not.
    auto child = platform::TestChild::Start([this] {
      platform::UniqueHandle folder, lock;
      if (platform::OpenSessionFolder(root_.paths(), folder) != platform::kErrorSuccess ||
          platform::TakeSessionLock(folder, kSingleInstanceLockName, lock) !=
              platform::kErrorSuccess) {
        return 100u;
      }
      auto target = std::make_shared<AnsweringTarget>();
      uint32_t error = 0;
      auto listener = ActivationListener::Start(folder, target, platform::SystemClock(), error);
      // Waits at most 300 * 10 ms, about 3 seconds, for the message.
      for (int i = 0; i < 300 && !target->activated; ++i) std::this_thread::sleep_for(10ms);
      // Stays a little longer, since leaving this function ends the listener and the process that
      // the client is talking to.
      std::this_thread::sleep_for(50ms);
      return target->activated ? 1u : 0u;
    });
    const fs::path socket = root_.paths().SessionRun(0) / kActivationSocketName;
    // The child takes the lock before it starts the listener, so once the socket exists the lock
    // is held too.
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    return child;
  }

  // The program path given here decides whether the lock holder counts as the same program. The
  // fake sleeper keeps the waits between attempts from costing real time.
  uint32_t Run(const fs::path& own_program) {
    ClientRun run;
    run.paths = &root_.paths();
    run.clock = &clock_;
    run.sleeper = &sleeper_;
    run.identity = [&] { return InstanceIdentity::OfProgram(own_program, root_.paths()); };
    run.show_error = [this](std::string_view message) { messages_.emplace_back(message); };
    run.make_environment = [this] {
      windows_made_ = true;
      return HostEnvironment{};
    };
    return RunClient(run);
  }

  platform::TempRoot root_;
  platform::FakeClock clock_;
  // Built on the clock above, so it has to be declared after it.
  platform::FakeSleeper sleeper_{clock_};
  std::vector<std::string> messages_;
  bool windows_made_ = false;
};

TEST_F(RunClientTest, ActivatesTheRunningInstanceAndEnds) {
  auto instance = StartLockHolder();
  EXPECT_EQ(Run(*platform::TryGetModulePath()), kClientExitSuccess);
  EXPECT_EQ(instance->Join(), 1u);
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(windows_made_);
}

TEST_F(RunClientTest, RefusesAnImpostorWithTheMessage) {
  // The lock holder runs this test program, not the client named here.
  auto impostor = StartLockHolder();
  EXPECT_EQ(Run(root_.path() / "opt/KivoVPN/kivovpn_windows"), kClientExitFailure);
  EXPECT_EQ(messages_, std::vector<std::string>{std::string(kInstanceLockMessage)});
  // The client waits between attempts but not after the last one, hence one sleep fewer than
  // attempts.
  EXPECT_EQ(sleeper_.sleeps().size(), static_cast<size_t>(kActivationAttempts - 1));
  EXPECT_FALSE(windows_made_);
  // No activation message is expected here, so the child would otherwise wait out its 3 seconds.
  impostor->Kill();
}

TEST_F(RunClientTest, RefusesASessionFolderOthersCanUse) {
  fs::create_directories(root_.paths().SessionRun(0));
  fs::permissions(root_.paths().SessionRun(0), fs::perms::all);
  EXPECT_EQ(Run(*platform::TryGetModulePath()), kClientExitFailure);
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_FALSE(windows_made_);
}

}  // namespace
}  // namespace kivovpn::client
