// The portable runtime end to end in the network lab: the installed service runs idle in the
// client namespace, and beside it a portable copy of the same version, owned by a test user, holds
// the real launcher (carrying its runtime's manifest), the real service and the real
// kivovpn_windows with the driver as its data/app.so, all signed by the installation's signer.
// Run by root, the portable client starts the launcher directly; the launcher stages the runtime,
// takes the installed service out of the way, and its broker serves the whole road until the
// client quits, when the service comes back. A launcher killed while its broker holds the kill
// switch leaves the network closed until the recovery mode opens it, and the service to the next
// launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/driver/testing/connect_world.h"
#include "windows/runner/common/handoff/portable_service_lease.h"
#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/common/runtime/portable_runtime_folder.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/common/update/portable_marker.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/lab_leak_check.h"
#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"
#include "windows/runner/update/runtime/tests/signed_portable_folder.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
namespace fixture = runtime::test_fixture;
using kivovpn_handoff::LeaseState;
using kivovpn_handoff::PortableServiceLease;
using namespace std::chrono_literals;

constexpr uint32_t kPortableOwner = 4243;
// The portable copy, relative to the machine root.
const fs::path kPortableFolder = "portable/KivoVPN";
constexpr auto kProgramLimit = 60s;

// The copy the test user unpacked: what the launcher needs beside the client, the driver and the
// tray's icon, and the portable marker; everything the user's.
runtime::RuntimeManifest WritePortableCopy(const host::testing::ServiceInNamespace& service) {
  const fs::path root = service.root().path();
  const fs::path folder = root / kPortableFolder;
  const runtime::RuntimeManifest manifest = runtime_launcher::testing::WriteSignedPortableFolder(
      {KIVOVPN_RUNTIME_BINARY, KIVOVPN_SERVICE_BINARY, KIVOVPN_BROKER_TEST_CLIENT}, folder,
      root / "portable-signing", service.signer());
  const fs::path client_build = fs::path(KIVOVPN_BROKER_TEST_CLIENT).parent_path();
  fixture::WriteTestFile(folder / "data/app.so", fixture::ReadWholeFile(KIVOVPN_APP_DRIVER));
  fixture::WriteTestFile(folder / "kivovpn_tray.ico",
                         fixture::ReadWholeFile(client_build / "kivovpn_tray.ico"));
  fixture::WriteTestFile(folder / update::kPortableMarkerName, update::kPortableMarkerText);
  for (const fs::path& owned : {folder.parent_path(), folder}) {
    EXPECT_EQ(::lchown(owned.c_str(), kPortableOwner, kPortableOwner), 0) << owned;
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), kPortableOwner, kPortableOwner), 0) << entry.path();
  }
  return manifest;
}

PortableServiceLease StoredLease(const platform::SystemPaths& paths) {
  kivovpn_handoff::ProtectedLeaseJournal journal(paths, platform::SystemClock(),
                                                 platform::SystemSleeper());
  PortableServiceLease lease;
  uint32_t code = 0;
  EXPECT_TRUE(journal.Load(&lease, &code)) << code;
  return lease;
}

uint32_t ProcessOf(const PortableServiceLease& lease, size_t tuple) {
  return lease.processes[tuple].process_id;
}

platform::ServiceStatus InstalledStatus(const host::testing::ServiceInNamespace& service) {
  platform::ServiceStatus status;
  EXPECT_EQ(service.service()->QueryStatus(status), platform::kErrorSuccess);
  return status;
}

// The Win32 code the launcher exited with, once it is this process's to reap (the client that
// started it has ended) and has ended, within the limit.
std::optional<uint32_t> WaitForLauncherExit(uint32_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid)) {
      if (!WIFEXITED(status)) return UINT32_MAX;
      return platform::Win32FromExitByte(static_cast<uint8_t>(WEXITSTATUS(status)));
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The recovery mode of the portable launcher, run by root in the client namespace and in a PID
// namespace of its own, so that the services of tests running beside this one do not count.
uint32_t RecoverNetwork(testing::ConnectWorld& world) {
  const fs::path root = world.service().root().path();
  const host::testing::ProgramRun run = host::testing::RunCommand(
      "exec nsenter --net='/run/netns/" + world.lab().client() +
      "' unshare --pid --fork --mount-proc env KIVOVPN_ROOT='" + root.string() + "' '" +
      (root / kPortableFolder / "kivovpn-runtime").string() + "' --kivovpn-recover-network");
  return run.code.value_or(UINT32_MAX);
}

bool NoTunnelPacket(const platform::LabPacket&) { return false; }

class PortableRuntimeRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher outlives the client that started it: its end is this process's to see.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_NO_FATAL_FAILURE(world_.Build(KIVOVPN_APP_DRIVER,
                                         [&](host::testing::ServiceInNamespace& service) {
                                           ASSERT_NO_THROW(manifest_ = WritePortableCopy(service));
                                         },
                                         {.client_program = kPortableFolder / "kivovpn_windows"}));
    if (IsSkipped()) return;
    installed_pid_ = world_.service().process_id();
    uint32_t error = platform::kErrorSuccess;
    leak_check_ = platform::LabLeakCheck::Start(world_.lab(), error);
    ASSERT_TRUE(leak_check_) << error;
  }

  const platform::SystemPaths& paths() { return world_.service().root().paths(); }

  // The lease of the portable run now serving: the broker runs from the staged runtime folder of
  // the copy's version, and the installed service has stepped aside for it.
  PortableServiceLease ExpectBrokerServing() {
    const PortableServiceLease lease = StoredLease(paths());
    EXPECT_TRUE(lease.present);
    EXPECT_EQ(lease.state, LeaseState::kBrokerRunning);
    const fs::path staged = runtime::GetPortableRuntimeFolder(manifest_, paths());
    EXPECT_EQ(staged.parent_path(), paths().ProgramFiles() / "KivoVPN Runtime");
    EXPECT_TRUE(
        staged.filename().native().starts_with(integrity::FormatVersion(manifest_.version) + "-"))
        << staged;
    std::error_code ignored;
    EXPECT_EQ(fs::read_symlink(
                  "/proc/" + std::to_string(ProcessOf(lease, kivovpn_handoff::kBroker)) + "/exe",
                  ignored),
              staged / "kivovpn-service");
    const platform::ServiceStatus status = InstalledStatus(world_.service());
    EXPECT_EQ(status.current_state, platform::kServiceStopped);
    EXPECT_EQ(status.process_id, 0u);
    return lease;
  }

  // The client quits; its broker ends with it and the launcher, which exits 0, gives the service
  // back with a new process, which answers the installed client; no lease and nothing of the
  // portable run is left.
  void ExpectServiceBackAfterQuit(uint32_t launcher) {
    world_.EndClient();
    EXPECT_EQ(WaitForLauncherExit(launcher, kProgramLimit), platform::kErrorSuccess);
    platform::ServiceStatus back;
    EXPECT_EQ(platform::WaitForServiceState(*world_.service().service(), platform::kServiceRunning,
                                            host::testing::kStateTimeoutMs, &back),
              platform::kErrorSuccess);
    EXPECT_NE(back.process_id, 0u);
    EXPECT_NE(back.process_id, installed_pid_);
    EXPECT_FALSE(StoredLease(paths()).present);

    const std::string client_namespace = world_.lab().client();
    EXPECT_NE(wireguard::testing::InNamespace(client_namespace,
                                              {"ip", "link", "show", host::testing::kAdapterName})
                  .find("does not exist"),
              std::string::npos);
    EXPECT_FALSE(
        wireguard::testing::DeviceProcessRuns(client_namespace, host::testing::kAdapterName));
    // At most the new service's guard and own table, which it makes once it serves.
    for (const std::string& table : world_.service().OurTables()) {
      EXPECT_TRUE(table == "table inet kivovpn_guard" ||
                  table == "table inet kivovpn_process_" + std::to_string(back.process_id))
          << table;
    }
    EXPECT_TRUE(leak_check_->EveryProbeCrosses());

    std::unique_ptr<testing::DriverClient> installed;
    ASSERT_TRUE(testing::StartDriverClient(world_.service(), 0, installed));
    EXPECT_EQ(installed->Invoke(testing::kWireGuardChannel, "isConnected"), false);
  }

  testing::ConnectWorld world_;
  runtime::RuntimeManifest manifest_;
  uint32_t installed_pid_ = 0;
  std::unique_ptr<platform::LabLeakCheck> leak_check_;
};

TEST_F(PortableRuntimeRoadTest, TheBrokerServesTheRoadAndTheServiceComesBackWhenTheClientQuits) {
  testing::DriverClient& client = world_.client();
  client.disconnects_at_end = true;
  client.Call("controller.initialize");
  client.Call("controller.setKillSwitch", {{"on", true}});
  ASSERT_FALSE(world_.SignIn().empty());
  EXPECT_TRUE(leak_check_->EveryProbeCrosses());

  client.Call("controller.quickConnect");
  const Json connected = client.Call("controller.state");
  ASSERT_EQ(connected.value("status", ""), "connected") << connected.dump();
  EXPECT_EQ(connected.value("activeProtocol", Json()), "wireguard") << connected.dump();
  EXPECT_EQ(world_.PingPeer(5s), platform::kErrorSuccess);
  EXPECT_TRUE(leak_check_->NothingLeaks(wireguard::testing::IsDatagramToPeer));
  const PortableServiceLease lease = ExpectBrokerServing();

  client.Call("controller.quickConnect");
  const Json disconnected = client.Call("controller.state");
  EXPECT_EQ(disconnected.value("status", ""), "disconnected") << disconnected.dump();
  EXPECT_TRUE(leak_check_->EveryProbeCrosses());
  ExpectServiceBackAfterQuit(ProcessOf(lease, kivovpn_handoff::kLauncher));
}

TEST_F(PortableRuntimeRoadTest,
       AKilledLauncherLeavesTheNetworkClosedUntilRecoveryAndTheServiceToTheNext) {
  testing::DriverClient& client = world_.client();
  client.disconnects_at_end = true;
  client.Call("controller.initialize");
  ASSERT_FALSE(world_.SignIn().empty());
  // The kill switch without a tunnel, as a connect holds it before its tunnel comes up.
  client.Invoke(testing::kWireGuardChannel, "prepareConnection",
                {{"killSwitch", true}, {"dnsProtection", false}, {"webRtcProtection", false}});
  EXPECT_TRUE(leak_check_->NothingLeaks(NoTunnelPacket));
  const PortableServiceLease killed = ExpectBrokerServing();

  uint32_t error = 0;
  const std::unique_ptr<platform::ProcessRef> broker =
      platform::ProcessRef::Open(ProcessOf(killed, kivovpn_handoff::kBroker), error);
  ASSERT_TRUE(broker) << error;
  ASSERT_EQ(::kill(static_cast<pid_t>(ProcessOf(killed, kivovpn_handoff::kLauncher)), SIGKILL), 0);
  EXPECT_TRUE(broker->Wait(1000)) << "the broker outlived its launcher";
  // Its persistent rules keep the network closed; the service stays aside under the lease.
  EXPECT_TRUE(leak_check_->NothingLeaks(NoTunnelPacket));
  EXPECT_EQ(InstalledStatus(world_.service()).current_state, platform::kServiceStopped);
  EXPECT_EQ(StoredLease(paths()).state, LeaseState::kBrokerRunning);

  EXPECT_EQ(RecoverNetwork(world_), platform::kErrorSuccess);
  EXPECT_TRUE(leak_check_->EveryProbeCrosses());

  // The client's next call starts a launcher that gives the stale lease's service back first (a
  // new service process) and then takes it over again.
  client.Call("controller.quickConnect");
  const Json connected = client.Call("controller.state");
  ASSERT_EQ(connected.value("status", ""), "connected") << connected.dump();
  const PortableServiceLease lease = ExpectBrokerServing();
  EXPECT_NE(lease.lease_id, killed.lease_id);
  EXPECT_NE(ProcessOf(lease, kivovpn_handoff::kLauncher),
            ProcessOf(killed, kivovpn_handoff::kLauncher));
  EXPECT_NE(ProcessOf(lease, kivovpn_handoff::kInstalledService), installed_pid_);

  // A tunnel is up: nothing is removed.
  EXPECT_EQ(RecoverNetwork(world_), platform::kErrorBusy);
  EXPECT_EQ(world_.PingPeer(5s), platform::kErrorSuccess);

  client.Call("controller.quickConnect");
  EXPECT_EQ(client.Call("controller.state").value("status", ""), "disconnected");
  ExpectServiceBackAfterQuit(ProcessOf(lease, kivovpn_handoff::kLauncher));
}

}  // namespace
}  // namespace kivovpn::app::driver
