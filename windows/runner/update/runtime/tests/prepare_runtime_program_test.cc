// kivovpn-runtime --prepare-runtime as the desktop client starts it: a portable folder holding the
// real launcher (carrying its manifest), the real service and the stand-in client program, all
// signed by the test signer, in a private machine root that may also have the service installed.
// The client's call starts the launcher, which stages the runtime, hands the installed service
// over, lets the broker serve the call, and gives the service back once the broker has ended; a
// launcher killed while its broker runs takes the broker with it, and the next one recovers the
// service from the lease it left.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/common/runtime/portable_runtime_folder.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/tests/signed_install_test.h"

namespace kivovpn::runtime_launcher {
namespace {

namespace fs = std::filesystem;
using host::testing::Contains;

bool StartsWithAny(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}

class PrepareRuntimeProgramTest : public host::testing::SignedInstallTest {
 protected:
  void SetUp() override {
    SignedInstallTest::SetUp();
    namespace fixture = runtime::test_fixture;
    const fs::path staging = root_.path() / "signing-staging";
    std::map<std::string, std::vector<uint8_t>> files =
        fixture::StandInRuntimeFiles(fixture::SignedCopy(
            staging / "service", fixture::ReadWholeFile(KIVOVPN_SERVICE_BINARY), signer_));
    const std::string text =
        fixture::RuntimeManifestText(files, fixture::VersionOf(files["kivovpn-service"]));
    ASSERT_TRUE(runtime::ParseRuntimeManifest(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &manifest_));
    for (const auto& [path, content] : files) fixture::WriteTestFile(portable_ / path, content);
    fixture::SignedCopy(
        portable_ / "kivovpn-runtime",
        fixture::WithManifestResource(fixture::ReadWholeFile(KIVOVPN_RUNTIME_BINARY), text),
        signer_);
    fixture::SignedCopy(portable_client_, fixture::ReadWholeFile(KIVOVPN_BROKER_CLIENT_PROGRAM),
                        signer_);
    for (const char* program : {"kivovpn-runtime", "kivovpn-service", "kivovpn_windows"}) {
      fs::permissions(portable_ / program, fs::perms(0755));
    }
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

  // The installed service, open for status queries; the manager stays with the test.
  std::unique_ptr<platform::ServiceHandle> OpenService() {
    std::unique_ptr<platform::ServiceHandle> service;
    if (!manager_) {
      EXPECT_EQ(
          platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect, manager_),
          platform::kErrorSuccess);
    }
    if (manager_) {
      manager_->OpenService(runtime::kServiceName, platform::kServiceQueryStatus, service);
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

  platform::ServiceStatus WaitUntilRunning() {
    platform::ServiceStatus status;
    const auto service = OpenService();
    if (service) {
      EXPECT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning,
                                              host::testing::kStateTimeoutMs, &status),
                platform::kErrorSuccess);
    }
    return status;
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

TEST_F(PrepareRuntimeProgramTest, ALauncherKilledWhileItsBrokerRunsIsRecoveredByTheNextOne) {
  const uint32_t first = InstallRunning();
  ASSERT_NE(first, 0u);
  host::testing::RunningProgram call("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" +
                                     portable_client_.string() +
                                     "' call portable wireguard isConnected allowed launch");
  kivovpn_handoff::PortableServiceLease lease;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((lease = StoredLease()).state != kivovpn_handoff::LeaseState::kBrokerRunning &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(lease.state, kivovpn_handoff::LeaseState::kBrokerRunning);

  // The client is held still, so that it cannot start a launcher again meanwhile.
  uint32_t error = 0;
  const auto client = platform::ProcessRef::Open(
      lease.processes[kivovpn_handoff::kDesktopClient].process_id, error);
  ASSERT_TRUE(client) << error;
  ASSERT_EQ(::kill(static_cast<pid_t>(client->Identity().pid), SIGSTOP), 0);
  const auto launcher =
      platform::ProcessRef::Open(lease.processes[kivovpn_handoff::kLauncher].process_id, error);
  ASSERT_TRUE(launcher) << error;
  const auto broker =
      platform::ProcessRef::Open(lease.processes[kivovpn_handoff::kBroker].process_id, error);
  ASSERT_EQ(::kill(static_cast<pid_t>(launcher->Identity().pid), SIGKILL), 0);
  // The broker cannot outlive its launcher.
  if (broker) {
    EXPECT_TRUE(broker->Wait(1000));
  }
  EXPECT_EQ(Status().current_state, platform::kServiceStopped);
  EXPECT_EQ(StoredLease().state, kivovpn_handoff::LeaseState::kBrokerRunning);
  ::kill(static_cast<pid_t>(client->Identity().pid), SIGKILL);
  call.ReadAll();
  call.Finish();

  // The next launcher gives the service back from the stale lease first, then takes it over.
  ExpectServedRun(PortableCall());
  const platform::ServiceStatus back = WaitUntilRunning();
  EXPECT_NE(back.process_id, 0u);
  EXPECT_NE(back.process_id, first);
  EXPECT_FALSE(LeaseLeft());
}

}  // namespace
}  // namespace kivovpn::runtime_launcher
