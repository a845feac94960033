// kivovpn-runtime --prepare-runtime as the desktop client starts it: a portable folder holding the
// real launcher (carrying its manifest), the real service and the stand-in client program, all
// signed by the test signer, in a private machine root that may also have the service installed.
// The client's call starts the launcher, which stages the runtime, hands the installed service
// over, lets the broker serve the call, and gives the service back once the broker has ended; a
// launcher killed in any state of its lease leaves the service to the next one, which recovers it
// from the lease before it takes it over again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/common/handoff/lease_journal.h"
#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/common/runtime/portable_runtime_folder.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/services/service_channel_linux.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/tests/signed_install_test.h"
#include "windows/runner/update/runtime/tests/signed_portable_folder.h"

namespace kivovpn::runtime_launcher {
namespace {

namespace fs = std::filesystem;
using host::testing::Contains;
using kivovpn_handoff::LeaseState;
using kivovpn_handoff::PortableServiceLease;

// A process held by its descriptor, so that no signal reaches another process that took its pid.
// `last_signal` goes to it when the test lets go, so that a test failing midway leaves nothing
// stopped behind.
class HeldProcess {
 public:
  HeldProcess(uint32_t pid, int last_signal) : pid_(pid), last_signal_(last_signal) {
    uint32_t error = 0;
    process_ = platform::ProcessRef::Open(pid, error);
  }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess() { Signal(last_signal_); }

  bool Signal(int signal) const {
    return process_ &&
           ::syscall(SYS_pidfd_send_signal, process_->Handle().handle, signal, nullptr, 0u) == 0;
  }
  bool Wait(uint64_t timeout_ms) const { return process_ && process_->Wait(timeout_ms); }

  // Waits until the process sleeps in poll(2), as a launcher does once it has sent its control
  // and waits for the answer.
  bool WaitUntilPolling() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      std::ifstream file("/proc/" + std::to_string(pid_) + "/syscall");
      std::string number;  // or "running"
      if (!(file >> number)) return false;
      if (number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::unique_ptr<platform::ProcessRef> process_;
  uint32_t pid_;
  int last_signal_;
};

bool StartsWithAny(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}

class PrepareRuntimeProgramTest : public host::testing::SignedInstallTest {
 protected:
  void SetUp() override {
    SignedInstallTest::SetUp();
    ASSERT_NO_THROW(
        manifest_ = testing::WriteSignedPortableFolder(
            {KIVOVPN_RUNTIME_BINARY, KIVOVPN_SERVICE_BINARY, KIVOVPN_BROKER_CLIENT_PROGRAM},
            portable_, root_.path() / "signing-staging", signer_));
    // The client serves the bootstrap pipe in its account's runtime folder, made below this.
    fs::create_directories(root_.paths().SessionRun(0).parent_path());
  }

  // One call of the portable client that may start the launcher; its lines.
  std::vector<std::string> PortableCall() const {
    const host::testing::ProgramRun run =
        Execute(portable_client_, "call portable wireguard isConnected allowed launch");
    EXPECT_EQ(run.code, platform::kErrorSuccess) << ::testing::PrintToString(run.lines);
    return run.lines;
  }

  // The lines of a full run: the launcher started, the call answered by the broker, which ended at
  // the client's word, and the launcher ended with 0.
  void ExpectServedRun(const std::vector<std::string>& lines) {
    EXPECT_TRUE(StartsWithAny(lines, "elevated kivovpn-runtime --prepare-runtime "))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "reply ok false thread=main")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(StartsWithAny(lines, "started broker ")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "broker ended before the client"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "launcher exit 0")) << ::testing::PrintToString(lines);
  }

  kivovpn_handoff::PortableServiceLease StoredLease() {
    kivovpn_handoff::ProtectedLeaseJournal journal(root_.paths(), platform::SystemClock(),
                                                   platform::SystemSleeper());
    kivovpn_handoff::PortableServiceLease lease;
    uint32_t code = 0;
    EXPECT_TRUE(journal.Load(&lease, &code)) << code;
    return lease;
  }
  bool LeaseLeft() { return StoredLease().present; }

  // The installed service, open for status queries or `access`; the manager stays with the test.
  std::unique_ptr<platform::ServiceHandle> OpenService(
      uint32_t access = platform::kServiceQueryStatus) {
    std::unique_ptr<platform::ServiceHandle> service;
    if (!manager_) {
      EXPECT_EQ(
          platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect, manager_),
          platform::kErrorSuccess);
    }
    if (manager_) {
      manager_->OpenService(runtime::kServiceName, access, service);
    }
    EXPECT_TRUE(service);
    return service;
  }

  platform::ServiceStatus Status() {
    platform::ServiceStatus status;
    const auto service = OpenService();
    EXPECT_TRUE(service && service->QueryStatus(status) == platform::kErrorSuccess);
    return status;
  }

  platform::ServiceStatus WaitUntil(uint32_t state) {
    platform::ServiceStatus status;
    const auto service = OpenService();
    if (service) {
      EXPECT_EQ(
          platform::WaitForServiceState(*service, state, host::testing::kStateTimeoutMs, &status),
          platform::kErrorSuccess);
    }
    return status;
  }
  platform::ServiceStatus WaitUntilRunning() { return WaitUntil(platform::kServiceRunning); }

  // Waits until the lease is stored in `state` and runs `while_locked` on it with the store's lock
  // still held, so that neither the launcher nor the service moves the lease on meanwhile. A lease
  // that never gets there is a failure with an absent lease.
  PortableServiceLease WaitForLease(
      LeaseState state, const std::function<void(const PortableServiceLease&)>& while_locked = {}) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      kivovpn_handoff::LeaseJournal journal(root_.paths(), platform::SystemClock(),
                                            platform::SystemSleeper());
      kivovpn_handoff::LeaseLock lock;
      PortableServiceLease lease;
      uint32_t code = 0;
      if (journal.Open(/*create=*/false, &code) && journal.Lock(lock, &code) &&
          journal.Read(lease, &code) && lease.present && lease.state == state) {
        if (while_locked) while_locked(lease);
        return lease;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the lease never reached state " << static_cast<uint32_t>(state);
    return {};
  }

  // Holds the client still, so that it starts no launcher again, kills the launcher, whose broker
  // cannot outlive it, and ends the client's call.
  void KillLauncher(const PortableServiceLease& lease, const HeldProcess& launcher,
                    host::testing::RunningProgram& call) {
    HeldProcess client(lease.processes[kivovpn_handoff::kDesktopClient].process_id, SIGKILL);
    std::optional<HeldProcess> broker;
    if (lease.state == LeaseState::kBrokerRunning) {
      broker.emplace(lease.processes[kivovpn_handoff::kBroker].process_id, SIGKILL);
    }
    EXPECT_TRUE(client.Signal(SIGSTOP));
    EXPECT_TRUE(launcher.Signal(SIGKILL));
    EXPECT_TRUE(launcher.Wait(host::testing::kStateTimeoutMs));
    if (broker) {
      EXPECT_TRUE(broker->Wait(1000));
    }
    client.Signal(SIGKILL);
    call.ReadAll();
    call.Finish();
  }

  fs::path portable_ = root_.path() / "portable";
  fs::path portable_client_ = portable_ / "kivovpn_windows";
  runtime::RuntimeManifest manifest_;
  std::unique_ptr<platform::ServiceManager> manager_;
};

TEST_F(PrepareRuntimeProgramTest, WithoutAnInstalledServiceTheStagedBrokerServesTheClient) {
  ExpectServedRun(PortableCall());
  // Staged once into the root-only versioned folder, which the client proved the broker ran from;
  // the second run reuses it.
  const fs::path staged = runtime::GetPortableRuntimeFolder(manifest_, root_.paths());
  ASSERT_FALSE(staged.empty());
  EXPECT_TRUE(fs::is_regular_file(staged / "kivovpn-service"));
  ExpectServedRun(PortableCall());
  EXPECT_FALSE(LeaseLeft());
}

TEST_F(PrepareRuntimeProgramTest, AnInstalledServiceStepsAsideAndComesBackWithANewProcess) {
  const uint32_t first = InstallRunning();
  ASSERT_NE(first, 0u);
  ExpectServedRun(PortableCall());
  const platform::ServiceStatus back = WaitUntilRunning();
  EXPECT_NE(back.process_id, 0u);
  EXPECT_NE(back.process_id, first);
  EXPECT_FALSE(LeaseLeft());
  // The service answers its installed client again.
  EXPECT_EQ(Execute(client_, "ask").code, platform::kErrorSuccess);
}

// A launcher killed in each state of the lease it wrote, and what the next one finds and does.
struct LauncherKill {
  const char* name;
  LeaseState state;          // the stored state the launcher dies in
  uint32_t service_after;    // the installed service's state right after
  bool retry_until_started;  // the next launcher answers 1237 until somebody starts the service
};

class LauncherKilledTest : public PrepareRuntimeProgramTest,
                           public ::testing::WithParamInterface<LauncherKill> {};

TEST_P(LauncherKilledTest, TheNextLauncherRecoversTheServiceAndTakesItOverAgain) {
  const LauncherKill& row = GetParam();
  const uint32_t first = InstallRunning();
  ASSERT_NE(first, 0u);
  // A stopped service cannot answer control 129, so the lease stays requested meanwhile.
  const bool hold_service =
      row.state == LeaseState::kRequested || row.state == LeaseState::kReleased;
  HeldProcess service(first, SIGCONT);
  if (hold_service) {
    ASSERT_TRUE(service.Signal(SIGSTOP));
  }
  host::testing::RunningProgram call("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" +
                                     portable_client_.string() +
                                     "' call portable wireguard isConnected allowed launch");
  std::optional<HeldProcess> launcher;
  PortableServiceLease lease = WaitForLease(
      hold_service ? LeaseState::kRequested : LeaseState::kBrokerRunning,
      [&](const PortableServiceLease& stored) {
        launcher.emplace(stored.processes[kivovpn_handoff::kLauncher].process_id, SIGKILL);
        // A requested lease is written before the control goes: stopped before it, the launcher
        // would leave the service nothing to answer.
        if (hold_service) {
          EXPECT_TRUE(launcher->WaitUntilPolling());
        }
        EXPECT_TRUE(launcher->Signal(SIGSTOP));
      });
  ASSERT_TRUE(launcher);

  if (row.state == LeaseState::kReleased) {
    // Let go, the service releases the lease to the stopped (but living) launcher and ends.
    ASSERT_TRUE(service.Signal(SIGCONT));
    lease = WaitForLease(LeaseState::kReleased);
    WaitUntil(platform::kServiceStopped);
  }
  // With the service's lock held here, the launcher's start of the service waits in state 4.
  platform::ServiceLock service_lock;
  if (row.state == LeaseState::kRestoring) {
    ASSERT_EQ(service_lock.Open(root_.paths(), runtime::kServiceName), platform::kErrorSuccess);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!service_lock.TryTake() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(service_lock.Get(), 0) << "the old supervisor kept the service's lock";
    ASSERT_TRUE(launcher->Signal(SIGCONT));
    lease = WaitForLease(LeaseState::kRestoring);
  }
  KillLauncher(lease, *launcher, call);
  service_lock = platform::ServiceLock();
  if (row.state == LeaseState::kRequested) {
    ASSERT_TRUE(service.Signal(SIGCONT));
    // The service's supervisor takes a control only once the one before is answered: this one's
    // answer means the dead launcher's request has been decided.
    const auto asker = OpenService(platform::kServiceInterrogate);
    ASSERT_TRUE(asker);
    EXPECT_EQ(asker->Control(platform::kServiceControlInterrogate), platform::kErrorSuccess);
  }

  EXPECT_EQ(StoredLease().state, row.state);
  const platform::ServiceStatus status = Status();
  EXPECT_EQ(status.current_state, row.service_after);
  if (row.service_after == platform::kServiceRunning) {
    EXPECT_EQ(status.process_id, first);
  }

  if (row.retry_until_started) {
    const host::testing::ProgramRun retry =
        Execute(portable_client_, "call portable wireguard isConnected allowed launch");
    EXPECT_TRUE(Contains(retry.lines, "launcher exit 1237"))
        << ::testing::PrintToString(retry.lines);
    EXPECT_EQ(Status().current_state, platform::kServiceStopped);
    EXPECT_EQ(StoredLease().state, row.state);
    const auto starter = OpenService(platform::kServiceStart);
    ASSERT_TRUE(starter);
    ASSERT_EQ(starter->Start(), platform::kErrorSuccess);
  }

  // The next launcher recovers the service from the stale lease first, then takes it over.
  ExpectServedRun(PortableCall());
  const platform::ServiceStatus back = WaitUntilRunning();
  EXPECT_NE(back.process_id, 0u);
  EXPECT_NE(back.process_id, first);
  EXPECT_FALSE(LeaseLeft());
  EXPECT_EQ(Execute(client_, "ask").code, platform::kErrorSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    LeaseStates, LauncherKilledTest,
    ::testing::Values(
        // The dead launcher's request is refused by the service, which keeps running.
        LauncherKill{"Requested", LeaseState::kRequested, platform::kServiceRunning, false},
        LauncherKill{"Released", LeaseState::kReleased, platform::kServiceStopped, false},
        LauncherKill{"BrokerRunning", LeaseState::kBrokerRunning, platform::kServiceStopped, false},
        LauncherKill{"Restoring", LeaseState::kRestoring, platform::kServiceStopped, true}),
    [](const ::testing::TestParamInfo<LauncherKill>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace kivovpn::runtime_launcher
