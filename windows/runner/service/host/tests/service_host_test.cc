// The installed service end to end: the real, signed kivovpn-service installed in a root-owned
// folder of a private machine root, registered, started and stopped by our service manager, and
// met by a signed stand-in desktop client over the real pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/handoff/lease_journal.h"
#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/common/handoff/tests/lease_test_support.h"
#include "windows/runner/common/handoff/utf16_text.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/parent_process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/boot_protection_unit.h"
#include "windows/runner/service/host/service_control.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/tests/client_group_check.h"
#include "windows/runner/service/host/tests/install_folder.h"
#include "windows/runner/service/host/tests/installed_service.h"
#include "windows/runner/service/host/tests/running_program.h"
#include "windows/runner/update/runtime/service_handoff.h"

namespace kivovpn::host {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;

constexpr uint32_t kRootUid = 0;

using testing::kQueryAndControl;
using testing::kStateTimeoutMs;
using testing::ProgramRun;
using testing::RunCommand;
using testing::RunningProgram;

// The sockets a process holds open.
size_t CountSockets(uint32_t pid) {
  size_t count = 0;
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code link_error;
    if (fs::read_symlink(entry.path(), link_error).string().starts_with("socket:")) ++count;
  }
  return count;
}

// Polls, within a bound, until the service process holds more sockets than `before`: it has taken
// a client's connection off its pipe.
bool WaitForAcceptedClient(uint32_t service_pid, size_t before) {
  constexpr int kPolls = 3000;
  for (int poll = 0; poll < kPolls; ++poll) {
    if (CountSockets(service_pid) > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives the calling process a login session of its own, as a desktop login does: a process outside
// any session may take a login uid, and the kernel then opens a fresh audit session for it.
bool OpenOwnLoginSession() {
  std::ofstream loginuid("/proc/self/loginuid");
  loginuid << kRootUid;
  loginuid.flush();
  return loginuid.good();
}

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::StageInstallFolder(root_, folder_, service_, client_));
    signer_.InstallAnchor(root_.paths());
    for (const fs::path& program : {service_, client_}) ASSERT_EQ(signer_.Sign(program), "");
  }

  // Whatever a test left registered is stopped and removed, also when it failed.
  void TearDown() override { UninstallService(root_.paths()); }

  ProgramRun Execute(const fs::path& program, const std::string& argument) const {
    return RunCommand("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" + program.string() +
                      "' " + argument);
  }

  // As an administrator at a desktop runs it: in a login session of its own, whose id is the
  // first line of the output.
  ProgramRun ExecuteInLoginSession(const fs::path& program, const std::string& argument) const {
    return RunCommand("echo " + std::to_string(kRootUid) + " > /proc/$$/loginuid && cat " +
                      "/proc/$$/sessionid && echo && KIVOVPN_ROOT='" + root_.path().string() +
                      "' exec '" + program.string() + "' " + argument);
  }

  std::string BinaryPath() const { return "\"" + service_.string() + "\" --kivovpn-vpn-service"; }

  std::unique_ptr<platform::ServiceHandle> OpenService(uint32_t access, uint32_t& error) {
    if (!manager_) {
      error =
          platform::ServiceManager::Open(root_.paths(), platform::kScManagerAllAccess, manager_);
      if (error != kErrorSuccess) return nullptr;
    }
    std::unique_ptr<platform::ServiceHandle> service;
    error = manager_->OpenService(kServiceName, access, service);
    return service;
  }

  // Installs the service and waits until it runs; empty (the test failed) when it does not.
  std::unique_ptr<platform::ServiceHandle> InstallRunning() {
    EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
    if (!manager_) {
      EXPECT_EQ(
          platform::ServiceManager::Open(root_.paths(), platform::kScManagerAllAccess, manager_),
          kErrorSuccess);
    }
    return manager_ ? testing::OpenRunningService(*manager_, kQueryAndControl) : nullptr;
  }

  bool EndpointPublished() const {
    uint32_t error = kErrorSuccess;
    return broker_pipe::ReadBrokerEndpoint(root_.paths(), error).has_value();
  }

  platform::TempRoot root_;
  fs::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  fs::path service_ = folder_ / "kivovpn-service";
  fs::path client_ = folder_ / "kivovpn_windows";
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Test"};
  std::unique_ptr<platform::ServiceManager> manager_;
};

TEST_F(ServiceHostTest, InstallsStartsServesAndUninstalls) {
  EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);

  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl, error);
  ASSERT_TRUE(service) << error;
  platform::ServiceConfig config;
  ASSERT_EQ(service->QueryConfig(config), kErrorSuccess);
  EXPECT_EQ(config, MakeServiceConfig(BinaryPath()));
  platform::ServiceStatus status;
  ASSERT_EQ(
      platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs, &status),
      kErrorSuccess);
  EXPECT_EQ(status.controls_accepted,
            platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
  EXPECT_TRUE(EndpointPublished());
  // Clients that are not root serve their pipes in their own runtime folders: the service makes
  // no shared folder for them.
  EXPECT_FALSE(fs::exists(root_.paths().Run() / "user-pipe"));
  // Without systemd nothing runs at the machine's start: no boot unit is laid.
  EXPECT_FALSE(fs::exists(BootProtectionUnitPath(root_.paths())));

  // Installed and running already: a second installation only confirms it.
  EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);

  // A hand-off request without a lease is not granted, and the service goes on serving.
  EXPECT_EQ(service->Control(kServiceControlHandoff), kErrorSuccess);
  const ProgramRun client = Execute(client_, "ask");
  ASSERT_EQ(client.code, kErrorSuccess);
  ASSERT_EQ(client.lines.size(), 2u);
  EXPECT_EQ(client.lines[1], "wireguard.isConnected false");

  EXPECT_EQ(Execute(service_, "--kivovpn-uninstall-service").code, kErrorSuccess);
  EXPECT_FALSE(EndpointPublished());
  // The uninstallation returns once the supervisor has finished with the service, not when the
  // service said it stopped: nothing of it is registered or at work any more.
  EXPECT_EQ(OpenService(platform::kServiceQueryStatus, error), nullptr);
  EXPECT_EQ(error, platform::kErrorServiceDoesNotExist);
  EXPECT_TRUE(fs::is_empty(root_.paths().PipeFolder()));
  EXPECT_FALSE(fs::exists(root_.paths().Run() / "services" / std::string(kServiceName)));
  // Nothing left to remove is no failure.
  EXPECT_EQ(Execute(service_, "--kivovpn-uninstall-service").code, kErrorSuccess);
}

TEST_F(ServiceHostTest, WhereSystemdRunsTheInstallationLaysTheBootUnitAndUninstallingTakesItAway) {
  fs::create_directories(root_.path() / "run/systemd/system");
  ASSERT_TRUE(InstallRunning());
  std::ifstream unit(BootProtectionUnitPath(root_.paths()));
  const std::string text{std::istreambuf_iterator<char>(unit), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, BootProtectionUnitText(root_.paths(), service_));
  EXPECT_TRUE(fs::is_symlink(BootProtectionUnitLink(root_.paths())));
  EXPECT_EQ(Execute(service_, "--kivovpn-uninstall-service").code, kErrorSuccess);
  EXPECT_FALSE(fs::exists(BootProtectionUnitPath(root_.paths())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(BootProtectionUnitLink(root_.paths()))));
}

TEST_F(ServiceHostTest, MovesTheServedClientAloneIntoTheClientGroupAndRemovesItOnStop) {
  const auto service = InstallRunning();
  ASSERT_TRUE(service);
  RunningProgram client("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" + client_.string() +
                        "' launch");
  const testing::LaunchGate gate(root_.paths());
  const std::optional<std::string> pid = client.ReadLine();
  ASSERT_TRUE(pid);
  EXPECT_EQ(client.ReadLine(), "wireguard.isConnected false");
  const std::optional<std::string> launched = client.ReadLine();
  ASSERT_TRUE(launched);
  const fs::path group = testing::ExpectClientAloneInGroup(
      root_.paths(), static_cast<uint32_t>(std::stoul(*pid)), *launched);
  gate.Open();
  EXPECT_EQ(client.ReadLine(), "broker.shutdown not_implemented");
  EXPECT_EQ(client.Finish(), kErrorSuccess);
  EXPECT_EQ(service->Control(platform::kServiceControlStop), kErrorSuccess);
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceStopped, kStateTimeoutMs),
            kErrorSuccess);
  // The service program removes the group as it ends, after the stopped state is reported.
  for (int poll = 0; poll < 500 && !group.empty() && fs::exists(group); ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(group.empty() || fs::exists(group));
}

TEST_F(ServiceHostTest, AStopEndsServingAndRemovesTheEndpointRecord) {
  const auto service = InstallRunning();
  ASSERT_TRUE(service);
  ASSERT_TRUE(EndpointPublished());

  EXPECT_EQ(service->Control(platform::kServiceControlStop), kErrorSuccess);
  platform::ServiceStatus status;
  ASSERT_EQ(
      platform::WaitForServiceState(*service, platform::kServiceStopped, kStateTimeoutMs, &status),
      kErrorSuccess);
  EXPECT_EQ(status.win32_exit_code, kErrorSuccess);
  EXPECT_FALSE(EndpointPublished());
  // Stopped, the service refuses a hand-off request.
  EXPECT_EQ(service->Control(kServiceControlHandoff), platform::kErrorServiceNotActive);
}

// Stopped is not yet ended: the service's process and then its supervisor still write in the
// machine's state. What runs an uninstallation goes on to remove what was installed, so the
// uninstallation returns only once they are done: the registration and its run folder are gone.
TEST_F(ServiceHostTest, AnUninstallationReturnsOnceTheStoppedServiceHasEnded) {
  const auto service = InstallRunning();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Control(platform::kServiceControlStop), kErrorSuccess);
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceStopped, kStateTimeoutMs),
            kErrorSuccess);
  ASSERT_EQ(UninstallService(root_.paths()), kErrorSuccess);
  EXPECT_FALSE(
      platform::RegistryHive::LocalMachine(root_.paths())
          .KeyExists(std::string(platform::kServicesKeyPath) + "\\" + std::string(kServiceName)));
  EXPECT_FALSE(fs::exists(root_.paths().Run() / "services" / std::string(kServiceName)));
}

TEST_F(ServiceHostTest, AStopDuringATransferEndsItAndRunsTheStopSequence) {
  ASSERT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl, error);
  ASSERT_TRUE(service) << error;
  platform::ServiceStatus running;
  ASSERT_EQ(
      platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs, &running),
      kErrorSuccess);
  const size_t idle_sockets = CountSockets(running.process_id);

  // A desktop client that connects and then sends nothing: the service waits in the read of its
  // request once it has taken the connection.
  RunningProgram client("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" + client_.string() +
                        "' silent");
  ASSERT_TRUE(client.ReadLine());  // its pid
  ASSERT_EQ(client.ReadLine(), "connected");
  ASSERT_TRUE(WaitForAcceptedClient(running.process_id, idle_sockets));

  EXPECT_EQ(service->Control(platform::kServiceControlStop), kErrorSuccess);
  // The read was aborted: the client's connection ends without a reply.
  EXPECT_EQ(client.ReadLine(), "ended " + std::to_string(platform::kErrorBrokenPipe));
  EXPECT_EQ(client.Finish(), kErrorSuccess);
  platform::ServiceStatus status;
  ASSERT_EQ(
      platform::WaitForServiceState(*service, platform::kServiceStopped, kStateTimeoutMs, &status),
      kErrorSuccess);
  EXPECT_EQ(status.win32_exit_code, kErrorSuccess);
  EXPECT_EQ(status.service_specific_exit_code, kErrorSuccess);
  EXPECT_FALSE(EndpointPublished());
}

TEST_F(ServiceHostTest, AGrantedHandoffReleasesTheLeaseAndStopsWithExitCodesZero) {
  using kivovpn_handoff::testing::IdentityOf;
  // Installed from a login session, the service still runs outside every session.
  const ProgramRun install = ExecuteInLoginSession(service_, "--kivovpn-install-service");
  ASSERT_EQ(install.code, kErrorSuccess);
  ASSERT_FALSE(install.lines.empty());
  EXPECT_NE(install.lines[0], "0");
  EXPECT_NE(install.lines[0], "4294967295");
  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl, error);
  ASSERT_TRUE(service) << error;
  platform::ServiceStatus running;
  ASSERT_EQ(
      platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs, &running),
      kErrorSuccess);
  ASSERT_TRUE(EndpointPublished());

  // What the launcher knows of the installed service: its process, its configured command line
  // and its program file.
  kivovpn_handoff::PortableServiceLease request = kivovpn_handoff::testing::SampleLease();
  request.processes[kivovpn_handoff::kInstalledService] = IdentityOf(running.process_id);
  ASSERT_NE(request.processes[kivovpn_handoff::kInstalledService].creation_time, 0u);
  ASSERT_EQ(request.processes[kivovpn_handoff::kInstalledService].session_id, 0u)
      << "the service must run outside any login session";
  request.command_line = *kivovpn_handoff::Utf8ToUtf16(BinaryPath());
  const platform::HeldFile program =
      platform::HeldFile::Open(service_, platform::HeldKind::kRegularFile);
  const std::optional<integrity::FileIdentity> file = integrity::GetFileIdentity(program);
  ASSERT_TRUE(file);
  request.service_file = *file;

  // The launcher and its desktop client share a login session of their own, as on a desktop.
  constexpr uint32_t kNoLoginSession = 0xFFFF'0001;
  const platform::SystemPaths& paths = root_.paths();
  const fs::path launcher_program = client_;
  const auto launcher = platform::TestChild::Start([&paths, launcher_program]() -> uint32_t {
    if (!OpenOwnLoginSession()) return kNoLoginSession;
    const auto client = kivovpn_handoff::testing::StartIdleChild();
    if (!client) return platform::kErrorNotEnoughMemory;
    if (IdentityOf(platform::CurrentProcessId()).session_id == 0) return kNoLoginSession;
    uint32_t error = kErrorSuccess;
    const auto client_process = platform::ProcessRef::Open(client->Pid(), error);
    integrity::OpenedFile launcher_file;
    if (!client_process ||
        !integrity::OpenRegularFile(launcher_file, launcher_program, /*lock_folders=*/false)) {
      return platform::kErrorAccessDenied;
    }
    // The launcher ends as soon as the service stepped aside, as one killed then would: nothing
    // gives the service back and the lease stays released.
    auto* journal = new kivovpn_handoff::ProtectedLeaseJournal(paths, platform::SystemClock(),
                                                               platform::SystemSleeper());
    auto* handoff = new runtime_launcher::ServiceHandoff(
        paths,
        [&paths](platform::ServiceHandle& service, const integrity::OpenedFile& opened,
                 runtime_launcher::InstalledServiceCheck& check) {
          return runtime_launcher::CheckInstalledServiceConfig(service, opened, check, paths);
        },
        *journal, platform::SystemClock(), platform::SystemSleeper());
    return handoff->Begin(launcher_file, *client_process);
  });
  ASSERT_TRUE(launcher);
  const std::optional<uint32_t> begun = launcher->Join();
  ASSERT_NE(begun, kNoLoginSession) << "the kernel gives the launcher no login session";
  ASSERT_EQ(begun, kErrorSuccess);

  platform::ServiceStatus status;
  ASSERT_EQ(service->QueryStatus(status), kErrorSuccess);
  EXPECT_EQ(status.current_state, platform::kServiceStopped);
  EXPECT_EQ(status.process_id, 0u);
  EXPECT_EQ(status.win32_exit_code, kErrorSuccess);
  EXPECT_EQ(status.service_specific_exit_code, kErrorSuccess);
  EXPECT_FALSE(EndpointPublished());

  // Released, and every other field as the launcher wrote it.
  kivovpn_handoff::LeaseJournal journal(paths, platform::SystemClock(), platform::SystemSleeper());
  kivovpn_handoff::LeaseLock lock;
  kivovpn_handoff::PortableServiceLease after;
  ASSERT_TRUE(journal.Open(false, nullptr) && journal.Lock(lock, nullptr) &&
              journal.Read(after, nullptr));
  ASSERT_TRUE(after.present);
  EXPECT_EQ(after.state, kivovpn_handoff::LeaseState::kReleased);
  EXPECT_EQ(after.command_line, request.command_line);
  EXPECT_EQ(after.service_file, request.service_file);
  EXPECT_EQ(after.processes[kivovpn_handoff::kInstalledService],
            request.processes[kivovpn_handoff::kInstalledService]);
  const kivovpn_handoff::ProcessIdentity& launcher_identity =
      after.processes[kivovpn_handoff::kLauncher];
  EXPECT_EQ(launcher_identity.process_id, launcher->Pid());
  EXPECT_NE(launcher_identity.session_id, 0u);
  EXPECT_EQ(after.processes[kivovpn_handoff::kDesktopClient].session_id,
            launcher_identity.session_id);
}

TEST_F(ServiceHostTest, AClientOutsideTheInstallFolderGetsNoReply) {
  const auto service = InstallRunning();
  ASSERT_TRUE(service);
  // The same signed program, but not the one beside the service.
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(client_, elsewhere / "kivovpn_windows");
  EXPECT_EQ(Execute(elsewhere / "kivovpn_windows", "intrude").code, kErrorSuccess);
  EXPECT_EQ(Execute(client_, "ask").code, kErrorSuccess);
  // The desktop client beside the service, but unsigned.
  ASSERT_TRUE(
      fs::copy_file(KIVOVPN_BROKER_TEST_CLIENT, client_, fs::copy_options::overwrite_existing));
  EXPECT_EQ(Execute(client_, "intrude").code, kErrorSuccess);
}

// The pipe lets in root and login users only; a system account is refused as it connects.
TEST_F(ServiceHostTest, ASystemAccountCannotOpenTheServicePipe) {
  const auto service = InstallRunning();
  ASSERT_TRUE(service);
  uint32_t error = kErrorSuccess;
  const std::optional<broker_pipe::BrokerEndpointRecord> record =
      broker_pipe::ReadBrokerEndpoint(root_.paths(), error);
  ASSERT_TRUE(record) << error;
  const std::string pipe_name = broker_pipe::FormatBrokerPipeName(*record);
  fs::permissions(root_.path(), fs::perms(0755));  // let the other accounts reach the pipe folder

  struct Case {
    uint32_t uid;
    uint32_t expected;
  };
  constexpr Case kCases[] = {
      {999, platform::kErrorAccessDenied},    // a system account
      {65534, platform::kErrorAccessDenied},  // nobody
      {1000, kErrorSuccess},                  // the first login user
  };
  for (const Case& c : kCases) {
    const platform::SystemPaths& paths = root_.paths();
    auto child = platform::TestChild::Start(
        [&paths, &pipe_name] {
          uint32_t open_error = kErrorSuccess;
          platform::PipeClient::Open(paths, pipe_name, 0, platform::SystemClock(), open_error);
          return open_error;
        },
        c.uid);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Join(), c.expected) << c.uid;
  }
  // Root, as the desktop client here, is served as before.
  EXPECT_EQ(Execute(client_, "ask").code, kErrorSuccess);
}

// The supervisor killed takes the service with it: the manager reports it stopped, the next start
// serves again in place of what the dead one left, and an uninstall leaves nothing behind.
TEST_F(ServiceHostTest, AKilledSupervisorLeavesNothingAfterTheNextStartOrAnUninstall) {
  ASSERT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl | platform::kServiceStart, error);
  ASSERT_TRUE(service) << error;
  const fs::path pipe_folder = root_.paths().PipeFolder();
  const auto kill_supervisor = [&] {
    platform::ServiceStatus running;
    ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs,
                                            &running),
              kErrorSuccess);
    ASSERT_TRUE(EndpointPublished());
    const auto process = platform::ProcessRef::Open(running.process_id, error);
    ASSERT_TRUE(process) << error;
    const uint32_t supervisor = platform::ParentProcessId(running.process_id);
    ASSERT_GT(supervisor, 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(supervisor), SIGKILL), 0);
    ASSERT_TRUE(process->Wait(kStateTimeoutMs));
    platform::ServiceStatus status;
    ASSERT_EQ(service->QueryStatus(status), kErrorSuccess);
    EXPECT_EQ(status.current_state, platform::kServiceStopped);
    EXPECT_EQ(status.win32_exit_code, platform::kErrorProcessAborted);
  };

  kill_supervisor();
  // The dead instance's pipe and record are still there until someone cleans them.
  EXPECT_TRUE(EndpointPublished());
  EXPECT_EQ(std::distance(fs::directory_iterator(pipe_folder), fs::directory_iterator()), 2);
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs),
            kErrorSuccess);
  // Only the new server's pipe and lock are left, and a client is served through them.
  EXPECT_EQ(std::distance(fs::directory_iterator(pipe_folder), fs::directory_iterator()), 2);
  const ProgramRun client = Execute(client_, "ask");
  ASSERT_EQ(client.code, kErrorSuccess);
  ASSERT_EQ(client.lines.size(), 2u);

  kill_supervisor();
  EXPECT_EQ(Execute(service_, "--kivovpn-uninstall-service").code, kErrorSuccess);
  EXPECT_EQ(OpenService(platform::kServiceQueryStatus, error), nullptr);
  EXPECT_EQ(error, platform::kErrorServiceDoesNotExist);
  EXPECT_FALSE(EndpointPublished());
  EXPECT_TRUE(fs::is_empty(pipe_folder));
  EXPECT_FALSE(fs::exists(root_.paths().Run() / "services" / std::string(kServiceName)));
}

TEST_F(ServiceHostTest, StartingDuringMaintenanceStopsWithoutAPipe) {
  ASSERT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl | platform::kServiceStart, error);
  ASSERT_TRUE(service) << error;
  // A stop is accepted only once the service runs.
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs),
            kErrorSuccess);
  ASSERT_TRUE(StopServiceAndWait(*service));

  platform::RegistryKey key;
  ASSERT_EQ(
      platform::RegistryHive::LocalMachine(root_.paths())
          .CreateKey(common::kMaintenanceKeyPath, platform::RegistryKeyOption::kNonVolatile, key),
      kErrorSuccess);
  // Installation waits for the update too.
  EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, platform::kErrorBusy);
  EXPECT_EQ(service->Start(), kErrorSuccess);
  platform::ServiceStatus status;
  ASSERT_EQ(
      platform::WaitForServiceState(*service, platform::kServiceStopped, kStateTimeoutMs, &status),
      kErrorSuccess);
  EXPECT_EQ(status.win32_exit_code, platform::kErrorInstallAlreadyRunning);
  EXPECT_FALSE(EndpointPublished());
}

TEST_F(ServiceHostTest, AnotherRegistrationUnderTheNameIsLeftUnchanged) {
  uint32_t error = kErrorSuccess;
  ASSERT_EQ(platform::ServiceManager::Open(root_.paths(), platform::kScManagerAllAccess, manager_),
            kErrorSuccess);
  platform::ServiceConfig other = MakeServiceConfig("/usr/bin/true --kivovpn-vpn-service");
  other.start_type = platform::kServiceDemandStart;
  std::unique_ptr<platform::ServiceHandle> created;
  ASSERT_EQ(manager_->CreateService(kServiceName, other, platform::kServiceQueryConfig, created),
            kErrorSuccess);

  EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, platform::kErrorBadConfiguration);
  const auto service = OpenService(kQueryAndControl, error);
  ASSERT_TRUE(service) << error;
  platform::ServiceConfig config;
  ASSERT_EQ(service->QueryConfig(config), kErrorSuccess);
  EXPECT_EQ(config, other);
  platform::ServiceStatus status;
  ASSERT_EQ(service->QueryStatus(status), kErrorSuccess);
  EXPECT_EQ(status.current_state, platform::kServiceStopped);
}

}  // namespace
}  // namespace kivovpn::host
