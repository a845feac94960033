/*
 * Runs the service manager end to end: the cases register a real test program in a registry under
 * a temporary root, start it through its supervisor process, and check statuses, controls,
 * restarts and removal. The fixture gives each case its own root and manager, and its TearDown
 * stops and deletes what is left before that root goes. Because supervisor and service are
 * separate processes, the cases wait for a state with a time limit instead of expecting it at
 * once. Some cases also look past the interface, at registry files, the run folder and /proc, to
 * check order and detachment.
 */
#include "windows/runner/platform/services/service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/folder_watch.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/settled_time.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/parent_process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/platform/services/service_dispatcher.h"
#include "windows/runner/platform/services/service_run_state.h"
#include "windows/runner/platform/services/service_status_watch.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

// An upper limit only: the waits end as soon as the state is reached, so a large value costs time
// just when a case fails.
constexpr uint64_t kStateWaitMs = 20000;
constexpr uint32_t kNobody = 65534;
// Codes from 128 to 255 are the user-defined controls of the Windows service API. The cases expect
// success for 129 and 132 and kErrorBusy for 130, while 200 is a code of the same range that the
// test service does not take.
constexpr uint32_t kControlHandOff = 129;
constexpr uint32_t kControlBusy = 130;
constexpr uint32_t kControlStopSelf = 132;
// The same text names the registry key and the folder under the run folder's "services", which is
// why cases can build both paths from it.
constexpr std::string_view kName = "KivoTest$Service";

std::string TestServiceCommand(std::string_view arguments) {
  // The program's path is quoted so that a space in it does not split it. With no arguments the
  // line ends in a space, which adds no word.
  return "\"" KIVOVPN_TEST_SERVICE_PATH "\" " + std::string(arguments);
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ServiceManager::Open(root_.paths(), kScManagerAllAccess, manager_), kErrorSuccess);
  }

  // Stops and removes what a case left, also when it failed, before its root goes.
  void TearDown() override {
    std::unique_ptr<ServiceHandle> service;
    // A case that already deleted its service fails to open it here and goes straight to the wait
    // for its removal.
    if (manager_->OpenService(kName, kServiceAllAccess, service) == kErrorSuccess) {
      // A service still starting cannot take a stop yet.
      ServiceStatus status;
      if (service->QueryStatus(status) == kErrorSuccess &&
          status.current_state == kServiceStartPending) {
        // The result is not checked: a service that never gets to run is still sent the stops
        // below.
        WaitForServiceState(*service, kServiceRunning, kStateWaitMs);
      }
      service->Control(kServiceControlStop);
      // A service started with --no-stop refuses the ordinary stop but takes this one; for others
      // it comes after the stop and its answer does not matter.
      service->Control(kControlStopSelf);
      // Stopped first, because deleting a running service only marks it.
      WaitForServiceState(*service, kServiceStopped, kStateWaitMs);
      service->Delete();
    }
    // The supervisor is a process of its own and may still be using the run folder, which the
    // temporary root is about to take away.
    WaitGone();
  }

  uint32_t Create(std::string_view arguments, std::unique_ptr<ServiceHandle>& service,
                  ServiceFailureActions actions = {}) {
    // Fields not set here keep their defaults. With no failure actions given, a crash leaves the
    // service stopped.
    ServiceConfig config;
    config.binary_path = TestServiceCommand(arguments);
    config.display_name = "KivoVPN — test";
    config.failure_actions = actions;
    return manager_->CreateService(kName, config, kServiceAllAccess, service);
  }

  // Until the name is free and its supervisor has done with the run folder.
  bool WaitGone() { return WaitForServiceRemoval(*manager_, kName, kStateWaitMs) == kErrorSuccess; }

  // Declared before the manager so that it is destroyed after it.
  TempRoot root_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST(SplitServiceCommandLine, SplitsByItsOwnRuleWithoutAShell) {
  struct Case {
    std::string_view line;
    std::vector<std::string> words;  // empty: refused
  };
  const Case kCases[] = {
      {"\"/opt/Kivo VPN/kivovpn-service\" --kivovpn-vpn-service",
       {"/opt/Kivo VPN/kivovpn-service", "--kivovpn-vpn-service"}},
      {"/opt/k/kivovpn-service --kivovpn-wireguard-service \"/var/lib/k/Kivo VPN.conf\"",
       {"/opt/k/kivovpn-service", "--kivovpn-wireguard-service", "/var/lib/k/Kivo VPN.conf"}},
      {"/bin/x  a;b $(c) `d`", {"/bin/x", "a;b", "$(c)", "`d`"}},  // no shell reads it
      {"\"/bin/x", {}},                                            // unbalanced quote
      {"\"/bin/x\"y", {}},                                         // quote inside a word
      {"relative/x", {}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    // A refused line gives no value, which becomes the empty list that marks a refusal in the
    // table above. Two spaces in a row separate words without making an empty one between them.
    const auto words = SplitServiceCommandLine(c.line);
    EXPECT_EQ(words.value_or(std::vector<std::string>{}), c.words) << c.line;
  }
}

TEST_F(ServiceManagerTest, KeepsTheTableAndRefusesUntrustedKeys) {
  ServiceConfig config;
  config.start_type = kServiceAutoStart;
  config.binary_path = TestServiceCommand("--exit-code=0");
  config.display_name = "KivoVPN — service VPN";
  config.description = "Gère uniquement les tunnels.";
  config.dependencies = {"Nsi", "TcpIp"};
  config.delayed_auto_start = true;
  config.service_sid_type = kServiceSidTypeUnrestricted;
  // A reset period of 86400 s (one day) and two restarts, after 1 s and after 5 s: more than one
  // action shows that their order and number survive storage.
  config.failure_actions = {86400, {{kScActionRestart, 1000}, {kScActionRestart, 5000}}};
  config.failure_actions_on_non_crash_failures = true;
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(manager_->CreateService(kName, config, kServiceAllAccess, service), kErrorSuccess);
  std::unique_ptr<ServiceHandle> again;
  // The name alone decides: even an identical configuration is refused.
  EXPECT_EQ(manager_->CreateService(kName, config, kServiceAllAccess, again), kErrorServiceExists);

  ServiceConfig read;
  ASSERT_EQ(service->QueryConfig(read), kErrorSuccess);
  // Compares whole configurations, so a field lost on writing or reading shows up here, also the
  // account, which the reader clears first.
  EXPECT_EQ(read, config);
  ServiceConfigChange change;
  change.start_type = kServiceDemandStart;
  // A set but empty list clears the stored one; leaving the field unset would keep it.
  change.dependencies = std::vector<std::string>{};
  ASSERT_EQ(service->ChangeConfig(change), kErrorSuccess);
  ASSERT_EQ(service->QueryConfig(read), kErrorSuccess);
  EXPECT_EQ(read.start_type, kServiceDemandStart);
  EXPECT_TRUE(read.dependencies.empty());
  EXPECT_EQ(read.description, config.description);
  change = {};
  change.binary_path = "\"/unbalanced";
  // A command line that cannot be split is refused when it is stored, not only at the next start.
  EXPECT_EQ(service->ChangeConfig(change), kErrorInvalidParameter);

  ServiceStatus status;
  ASSERT_EQ(service->QueryStatus(status), kErrorSuccess);
  // A service that has never run answers with the default status.
  EXPECT_EQ(status, ServiceStatus{});

  std::unique_ptr<ServiceHandle> other;
  EXPECT_EQ(manager_->OpenService("Missing", kServiceAllAccess, other), kErrorServiceDoesNotExist);
  // A name that breaks the rule gets its own error and is not reported as missing.
  EXPECT_EQ(manager_->OpenService("a/b", kServiceAllAccess, other), kErrorInvalidName);

  // A key that someone besides root may change names nothing that is run.
  const fs::path key =
      root_.paths().MachineRegistry() / "SYSTEM/CurrentControlSet/Services" / "KivoTest$Service";
  ASSERT_TRUE(fs::is_directory(key));
  fs::permissions(key, fs::perms::others_write, fs::perm_options::add);
  // The handle was opened while the key was still in order, so this shows that a start checks the
  // key again.
  EXPECT_EQ(service->Start(), kErrorAccessDenied);
  EXPECT_EQ(manager_->OpenService(kName, kServiceAllAccess, other), kErrorAccessDenied);
  // Taken back because OpenService, which TearDown also uses, refuses the key otherwise.
  fs::permissions(key, fs::perms::others_write, fs::perm_options::remove);

  EXPECT_EQ(service->Delete(), kErrorSuccess);
  EXPECT_EQ(manager_->OpenService(kName, kServiceAllAccess, other), kErrorServiceDoesNotExist);
}

// A change writes only the values that differ: a value already in place keeps its file.
TEST_F(ServiceManagerTest, AChangeRewritesOnlyTheValuesThatDiffer) {
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("--exit-code=0", service), kErrorSuccess);
  const fs::path key =
      root_.paths().MachineRegistry() / "SYSTEM/CurrentControlSet/Services" / "KivoTest$Service";
  // A value is stored in a file named '=' plus its name. Writing it replaces the file, so an
  // unchanged inode number means that the value was not written again.
  const auto inode = [&](std::string_view value) {
    struct stat status {};
    return ::lstat((key / ("=" + std::string(value))).c_str(), &status) == 0 ? status.st_ino : 0;
  };
  const ino_t start = inode("Start");
  const ino_t path = inode("ImagePath");
  const ino_t display = inode("DisplayName");
  // Without these checks a missing file would give 0 both before and after the change, and the
  // comparisons below would pass for nothing.
  ASSERT_NE(start, 0u);
  ASSERT_NE(path, 0u);
  ASSERT_NE(display, 0u);

  ServiceConfigChange change;
  change.start_type = kServiceDemandStart;                     // as it is
  change.binary_path = TestServiceCommand("--exit-code=0");   // as it is
  change.display_name = "KivoVPN — changed";                  // differs
  change.service_sid_type = kServiceSidTypeUnrestricted;      // differs
  ASSERT_EQ(service->ChangeConfig(change), kErrorSuccess);
  EXPECT_EQ(inode("Start"), start);
  EXPECT_EQ(inode("ImagePath"), path);
  EXPECT_NE(inode("DisplayName"), display);
  ServiceConfig read;
  ASSERT_EQ(service->QueryConfig(read), kErrorSuccess);
  EXPECT_EQ(read.start_type, kServiceDemandStart);
  EXPECT_EQ(read.binary_path, TestServiceCommand("--exit-code=0"));
  EXPECT_EQ(read.display_name, "KivoVPN — changed");
  EXPECT_EQ(read.service_sid_type, kServiceSidTypeUnrestricted);
}

// A missing service's answer is kept only while the table's folder stays as it was, settled: a
// service registered afterwards is found by the same query.
TEST_F(ServiceManagerTest, TheRunStateQueryFindsAServiceRegisteredAfterItWasMissing) {
  // The same query object is used to the end, since a kept answer lives in it.
  const ServiceRunStateQuery query(root_.paths(), std::string(kName), SystemClock(),
                                   SystemSleeper());
  const auto is_stopped = [](ServiceRunState state) {
    return state.known && state.state == kServiceStopped;
  };
  EXPECT_TRUE(is_stopped(query.Query()));
  const fs::path table = root_.paths().MachineRegistry() / "SYSTEM/CurrentControlSet/Services";
  const uint64_t deadline = SystemClock().NowMs() + kStateWaitMs;
  for (;;) {
    struct stat times {};
    ASSERT_EQ(::stat(table.c_str(), &times), 0);
    const auto nanoseconds = [](const timespec& time) {
      return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    // A folder changed only just now could change again without its times showing it, so the case
    // waits until the query is able to keep its answer.
    if (IsSettled(nanoseconds(times.st_mtim), nanoseconds(times.st_ctim),
                  std::chrono::system_clock::now())) {
      break;
    }
    // Ends the loop with a failure once the 20 s are used up.
    ASSERT_GT(MsUntil(SystemClock(), deadline), 0u);
    SystemSleeper().SleepMs(50);
  }
  // The first of these can keep the answer and the second can use it, so the creation below is
  // tested against a kept "missing".
  EXPECT_TRUE(is_stopped(query.Query()));
  EXPECT_TRUE(is_stopped(query.Query()));

  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("--exit-code=0", service), kErrorSuccess);
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ASSERT_EQ(WaitForServiceState(*service, kServiceRunning, kStateWaitMs), kErrorSuccess);
  const ServiceRunState running = query.Query();
  EXPECT_TRUE(running.known);
  EXPECT_EQ(running.state, kServiceRunning);
}

TEST_F(ServiceManagerTest, StartsControlsAndStopsARealService) {
  std::unique_ptr<ServiceHandle> service;
  // 1618 is the number of kErrorInstallAlreadyRunning, which the status must carry after the stop
  // together with the service's own code 7.
  ASSERT_EQ(Create("--exit-code=1618 --service-code=7", service), kErrorSuccess);
  ASSERT_EQ(service->Start({"extra"}), kErrorSuccess);
  ServiceStatus status;
  ASSERT_EQ(WaitForServiceState(*service, kServiceRunning, kStateWaitMs, &status), kErrorSuccess);
  EXPECT_NE(status.process_id, 0u);
  // The service runs in a process of its own, not inside the test.
  EXPECT_NE(status.process_id, CurrentProcessId());
  EXPECT_EQ(status.controls_accepted, kServiceAcceptStop | kServiceAcceptShutdown);
  // A second start is refused while the first run is alive.
  EXPECT_EQ(service->Start(), kErrorServiceAlreadyRunning);

  // The handler's own answer reaches the sender.
  EXPECT_EQ(service->Control(kControlHandOff), kErrorSuccess);
  EXPECT_EQ(service->Control(kControlBusy), kErrorBusy);
  EXPECT_EQ(service->Control(200), kErrorServiceCannotAcceptCtrl);
  EXPECT_EQ(service->Control(kServiceControlInterrogate, &status), kErrorSuccess);
  EXPECT_EQ(status.current_state, kServiceRunning);
  // Neither a standard control that can be sent nor in the user-defined range, so it is refused as
  // a bad parameter, unlike 200 above.
  EXPECT_EQ(service->Control(7), kErrorInvalidParameter);

  // Rights are those the handle was opened with.
  std::unique_ptr<ServiceHandle> query_only;
  ASSERT_EQ(manager_->OpenService(kName, kServiceQueryStatus, query_only), kErrorSuccess);
  // The service is running and would take both controls, so the refusal comes from the handle's
  // rights alone.
  EXPECT_EQ(query_only->Control(kServiceControlStop), kErrorAccessDenied);
  EXPECT_EQ(query_only->Control(kControlHandOff), kErrorAccessDenied);

  EXPECT_EQ(service->Control(kServiceControlStop, &status), kErrorSuccess);
  ASSERT_EQ(WaitForServiceState(*service, kServiceStopped, kStateWaitMs, &status), kErrorSuccess);
  // A stopped service has no process, and its exit codes stay readable after the process has
  // ended.
  EXPECT_EQ(status.process_id, 0u);
  EXPECT_EQ(status.win32_exit_code, kErrorInstallAlreadyRunning);
  EXPECT_EQ(status.service_specific_exit_code, 7u);
  EXPECT_EQ(service->Control(kServiceControlStop), kErrorServiceNotActive);
  EXPECT_EQ(service->Control(kControlHandOff), kErrorServiceNotActive);

  // A stopped service starts again (once the last run's supervisor is done).
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ASSERT_EQ(WaitForServiceState(*service, kServiceRunning, kStateWaitMs, &status), kErrorSuccess);
  // A shutdown ends the service as a stop does, since its status said that it accepts both.
  EXPECT_EQ(service->Control(kServiceControlShutdown), kErrorSuccess);
  ASSERT_EQ(WaitForServiceState(*service, kServiceStopped, kStateWaitMs), kErrorSuccess);
}

// Waits as the machine's sleeper does and records for every wait whether it ended with its
// descriptor readable: for a long wait, whether a change ended it.
class ReadableRecorder final : public Sleeper {
 public:
  // A plain sleep has no descriptor; -1 makes it count as a wait that no change ended.
  void SleepMs(uint64_t milliseconds) override { SleepMsUnlessReadable(milliseconds, -1); }
  void SleepMsUnlessReadable(uint64_t milliseconds, int fd) override {
    SystemSleeper().SleepMsUnlessReadable(milliseconds, fd);
    // Asks with a zero timeout after the real wait and reads nothing, so the notice is still there
    // for the watch that owns the descriptor.
    pollfd wait{fd, POLLIN, 0};
    readable.push_back(fd >= 0 && ::poll(&wait, 1, 0) == 1);
  }
  // One entry for each wait, in the order they ended.
  std::vector<bool> readable;
};

TEST_F(ServiceManagerTest, AStatusWatchEndsAWaitWhenTheSupervisorWritesANewStatus) {
  // Declared before the manager that uses it, so that it outlives it.
  ReadableRecorder sleeper;
  std::unique_ptr<ServiceManager> manager;
  ASSERT_EQ(ServiceManager::Open(root_.paths(), kScManagerAllAccess, manager, SystemClock(), sleeper),
            kErrorSuccess);
  std::unique_ptr<ServiceHandle> created;
  // Created through the fixture's manager, whose waits are not recorded; the second manager opens
  // the same service with the recording sleeper.
  ASSERT_EQ(Create("", created), kErrorSuccess);
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(manager->OpenService(kName, kServiceAllAccess, service), kErrorSuccess);

  // Never run: no folder to watch yet, so the wait is the plain sleep; it arms once there is one.
  ServiceStatusWatch early(*service);
  early.Wait(0);
  // Exactly one wait so far, and no change ended it.
  ASSERT_EQ(sleeper.readable, std::vector<bool>{false});
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ASSERT_EQ(WaitForServiceState(*service, kServiceRunning, kStateWaitMs), kErrorSuccess);

  // The stop's statuses end long waits at once, with the change still to be read.
  ServiceStatusWatch watch(*service);
  ASSERT_EQ(service->Control(kServiceControlStop), kErrorSuccess);
  ServiceStatus status;
  do {
    watch.Wait(kStateWaitMs);
  } while (service->QueryStatus(status) == kErrorSuccess &&
           status.current_state != kServiceStopped);
  EXPECT_EQ(status.current_state, kServiceStopped);
  early.Wait(kStateWaitMs);
  // At least the zero wait, one wait for the stop and the last one of the early watch. The first
  // is left out below, because it had no folder to watch.
  ASSERT_GE(sleeper.readable.size(), 3u);
  EXPECT_TRUE(std::all_of(sleeper.readable.begin() + 1, sleeper.readable.end(),
                          [](bool readable) { return readable; }));
}

TEST_F(ServiceManagerTest, UserControlsArriveWhateverTheServiceAccepts) {
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("--no-stop", service), kErrorSuccess);
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ServiceStatus status;
  ASSERT_EQ(WaitForServiceState(*service, kServiceRunning, kStateWaitMs, &status), kErrorSuccess);
  // Accepting nothing rules out the stop, yet the user-defined controls below still reach the
  // handler.
  EXPECT_EQ(status.controls_accepted, 0u);
  EXPECT_EQ(service->Control(kServiceControlStop), kErrorServiceCannotAcceptCtrl);
  EXPECT_EQ(service->Control(kControlHandOff), kErrorSuccess);
  EXPECT_EQ(service->Control(kControlStopSelf), kErrorSuccess);
  ASSERT_EQ(WaitForServiceState(*service, kServiceStopped, kStateWaitMs, &status), kErrorSuccess);
  // A service that stops itself with nothing wrong ends with success, not as aborted.
  EXPECT_EQ(status.win32_exit_code, kErrorSuccess);
}

TEST_F(ServiceManagerTest, AKeyWithoutItsBinaryPathIsNoService) {
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("", service), kErrorSuccess);
  // What a creation has before its last value, and what a removal leaves between taking the delete
  // mark and the key itself: the key, maybe with other values, but no binary path.
  RegistryKey key;
  ASSERT_EQ(RegistryHive::LocalMachine(root_.paths())
                .OpenKey(std::string(kServicesKeyPath) + "\\" + std::string(kName), key),
            kErrorSuccess);
  // Taken straight from the registry, behind the manager's back, while the handle from the
  // creation stays open.
  ASSERT_EQ(key.DeleteValue("ImagePath"), kErrorSuccess);
  std::unique_ptr<ServiceHandle> other;
  EXPECT_EQ(manager_->OpenService(kName, kServiceQueryStatus, other), kErrorServiceDoesNotExist);
  ServiceConfig config;
  // The open handle reads the key afresh, so it reports the missing service just as a new open
  // does.
  EXPECT_EQ(service->QueryConfig(config), kErrorServiceDoesNotExist);
  EXPECT_EQ(service->Start(), kErrorServiceDoesNotExist);

  // Still marked (a removal cut short), it is a service marked for delete: the next root opener
  // finds no supervisor and removes it.
  const uint8_t kMarked[] = {1, 0, 0, 0};
  ASSERT_EQ(key.SetValue("DeleteFlag", kRegDword, kMarked), kErrorSuccess);
  EXPECT_EQ(manager_->OpenService(kName, kServiceQueryStatus, other), kErrorServiceDoesNotExist);
  EXPECT_EQ(Create("", other), kErrorSuccess);  // the name is free again
}

TEST_F(ServiceManagerTest, DeletingARunningServiceMarksItUntilItStops) {
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("", service), kErrorSuccess);
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ServiceStatus running;
  ASSERT_EQ(WaitForServiceState(*service, kServiceRunning, kStateWaitMs, &running), kErrorSuccess);
  uint32_t error = kErrorSuccess;
  // The supervisor is the parent of the service's process. It is opened while it still runs, so
  // that its end can be awaited later.
  const auto supervisor = ProcessRef::Open(ParentProcessId(running.process_id), error);
  ASSERT_TRUE(supervisor) << error;
  ASSERT_EQ(service->Delete(), kErrorSuccess);
  std::unique_ptr<ServiceHandle> other;
  // Until the service stops, its name is neither usable nor free: opening, creating and deleting
  // again all get the same answer.
  EXPECT_EQ(manager_->OpenService(kName, kServiceQueryStatus, other), kErrorServiceMarkedForDelete);
  EXPECT_EQ(Create("", other), kErrorServiceMarkedForDelete);
  EXPECT_EQ(service->Delete(), kErrorServiceMarkedForDelete);

  // The removals from here on, in the order they happen.
  const fs::path table = root_.paths().MachineRegistry() / "SYSTEM/CurrentControlSet/Services";
  const fs::path run_folder = root_.paths().Run() / "services" / std::string(kName);
  const auto watch = FolderWatch::Create(error);
  ASSERT_TRUE(watch) << error;
  // Both folders are watched through one FolderWatch, so that the removals arrive in a single
  // order, and before the stop is sent, so that none is missed.
  const int table_watch = watch->Add(table, IN_DELETE | IN_ONLYDIR, error);
  const int run_watch = watch->Add(run_folder, IN_DELETE | IN_ONLYDIR, error);
  ASSERT_GE(table_watch, 0);
  ASSERT_GE(run_watch, 0);
  EXPECT_EQ(service->Control(kServiceControlStop), kErrorSuccess);
  // Once the supervisor has ended, its removals have all happened and a single drain sees them.
  ASSERT_TRUE(supervisor->Wait(kStateWaitMs));
  // Its supervisor removed it as it ended: the key while its lock still kept other removers off
  // (and off a service made under the name once the key is gone), then the lock and run folder.
  std::vector<std::string> removed;
  const uint32_t drained = watch->Drain([&](const FolderNotice& notice) {
    // Other files go from these folders too; only the key and the lock matter for the order.
    if (notice.watch == table_watch && notice.name == kName) removed.push_back("key");
    if (notice.watch == run_watch && notice.name == "lock") removed.push_back("lock");
  });
  ASSERT_EQ(drained, kErrorSuccess);
  EXPECT_EQ(removed, (std::vector<std::string>{"key", "lock"}));
  EXPECT_FALSE(fs::exists(run_folder));
  EXPECT_EQ(manager_->OpenService(kName, kServiceQueryStatus, other), kErrorServiceDoesNotExist);
  EXPECT_EQ(Create("", other), kErrorSuccess);  // the name is free again
}

TEST_F(ServiceManagerTest, ACrashIsReportedAndRestartedByTheFailureActions) {
  // The marker makes the crash happen once: a run that finds it missing creates it and crashes,
  // and a run that finds it stays up.
  const fs::path marker = root_.path() / "crashed";
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("--crash-once=" + marker.string(), service), kErrorSuccess);

  // Without failure actions a crash leaves the service stopped, aborted.
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ServiceStatus status;
  ASSERT_EQ(WaitForServiceState(*service, kServiceStopped, kStateWaitMs, &status), kErrorSuccess);
  // The program never reported a stop, so the status gets this error in place of an exit code of
  // the service.
  EXPECT_EQ(status.win32_exit_code, kErrorProcessAborted);
  EXPECT_EQ(status.process_id, 0u);
  ASSERT_TRUE(fs::exists(marker));

  // The supervisor decides on a restart by the configuration it reads after the crash: the
  // change waits until this one has given up (its control socket goes then).
  const fs::path control = root_.paths().Run() / "services" / std::string(kName) / "control";
  const uint64_t given_up = SystemClock().NowMs() + kStateWaitMs;
  while (fs::exists(control) && MsUntil(SystemClock(), given_up) > 0) SystemSleeper().SleepMs(10);
  // Tells a supervisor that has given up from a loop that only ran out of time.
  ASSERT_FALSE(fs::exists(control));

  // With them, the crashed run is followed by a new one that keeps running.
  fs::remove(marker);
  ServiceConfigChange change;
  // A single restart after 10 ms keeps the case short.
  change.failure_actions = ServiceFailureActions{86400, {{kScActionRestart, 10}}};
  ASSERT_EQ(service->ChangeConfig(change), kErrorSuccess);
  ASSERT_EQ(service->Start(), kErrorSuccess);
  const Clock& clock = SystemClock();
  const uint64_t deadline = clock.NowMs() + kStateWaitMs;
  bool restarted = false;
  while (!restarted && MsUntil(clock, deadline) > 0) {
    // The second run finds the marker and stays; it says so before its first report, so a status
    // read after that is its own, not the crashed run's last one.
    const bool stays = fs::exists(marker.string() + ".stays");
    ASSERT_EQ(service->QueryStatus(status), kErrorSuccess);
    // A Running status alone could be a record left behind. The interrogation must also be
    // answered, and the status must show no pending step and no error.
    restarted = stays && status.current_state == kServiceRunning &&
                service->Control(kServiceControlInterrogate) == kErrorSuccess &&
                status.check_point == 0 && status.win32_exit_code == 0;
    if (!restarted) SystemSleeper().SleepMs(10);
  }
  ASSERT_TRUE(restarted);
  EXPECT_EQ(service->Control(kServiceControlStop), kErrorSuccess);
  ASSERT_EQ(WaitForServiceState(*service, kServiceStopped, kStateWaitMs, &status), kErrorSuccess);
  // The exit code is that of the second run; the crash before it leaves no trace in the final
  // status.
  EXPECT_EQ(status.win32_exit_code, kErrorSuccess);
}

// The supervisor itself killed: the service goes with it, the status says so whatever the record
// left behind, the next start works, and a delete leaves nothing of the service.
TEST_F(ServiceManagerTest, AKilledSupervisorLeavesAStoppedServiceThatStartsAgainAndGoesWhole) {
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("", service), kErrorSuccess);
  // A failed ASSERT leaves only this lambda, not the case, and works here because the lambda
  // returns nothing.
  const auto kill_supervisor = [&] {
    ServiceStatus running;
    ASSERT_EQ(WaitForServiceState(*service, kServiceRunning, kStateWaitMs, &running),
              kErrorSuccess);
    uint32_t error = kErrorSuccess;
    // Opened before the kill, so that the wait below is for this very process and not for a later
    // one with the same number.
    const auto process = ProcessRef::Open(running.process_id, error);
    ASSERT_TRUE(process) << error;
    const uint32_t supervisor = ParentProcessId(running.process_id);
    // A signal to 0 would go to the test's own process group, and 1 is the system's first process.
    ASSERT_GT(supervisor, 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(supervisor), SIGKILL), 0);
    // Only the supervisor was killed, so the end of the service's process shows that it does not
    // outlive it.
    ASSERT_TRUE(process->Wait(kStateWaitMs));
  };
  // The second round starts from what the first kill left behind.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(service->Start(), kErrorSuccess) << run;
    kill_supervisor();
    ServiceStatus status;
    ASSERT_EQ(service->QueryStatus(status), kErrorSuccess);
    EXPECT_EQ(status.current_state, kServiceStopped);
    EXPECT_EQ(status.process_id, 0u);
    EXPECT_EQ(status.win32_exit_code, kErrorProcessAborted);
    EXPECT_EQ(service->Control(kServiceControlStop), kErrorServiceNotActive);
  }
  const fs::path run_folder = root_.paths().Run() / "services" / std::string(kName);
  // The killed supervisor could not clean up. The record is still there, so the delete has to take
  // the run folder away itself.
  ASSERT_TRUE(fs::exists(run_folder / "status"));
  EXPECT_EQ(service->Delete(), kErrorSuccess);
  std::unique_ptr<ServiceHandle> other;
  EXPECT_EQ(manager_->OpenService(kName, kServiceQueryStatus, other), kErrorServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(run_folder));
}

// The caller's threads hold their locks and keep the allocator and the registry busy at every
// fork; the supervisor is a fresh run of the program in its own mode, so none of it follows it.
TEST_F(ServiceManagerTest, AMultithreadedCallerStartsServicesThroughAFreshSupervisor) {
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("", service), kErrorSuccess);
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  // One lock for each thread. Nobody waits for another; the threads hold their locks almost
  // without a break, so that a fork is likely to happen while some are held.
  std::vector<std::mutex> locks(4);
  for (std::mutex& lock : locks) {
    busy.emplace_back([&] {
      while (!done) {
        std::lock_guard<std::mutex> hold(lock);
        std::ostringstream text;
        // Text building keeps the allocator busy, and opening a key does the same for the registry
        // code.
        text << std::string(512, 'x') << 42;
        RegistryKey key;
        RegistryHive::LocalMachine(root_.paths()).OpenKey(kServicesKeyPath, key);
      }
    });
  }
  // The supervisor must be this very program, executed anew.
  const std::string own_program = fs::read_symlink("/proc/self/exe").string();
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(service->Start(), kErrorSuccess) << run;
    ServiceStatus status;
    ASSERT_EQ(WaitForServiceState(*service, kServiceRunning, kStateWaitMs, &status),
              kErrorSuccess);
    const std::string supervisor =
        "/proc/" + std::to_string(ParentProcessId(status.process_id));
    std::ifstream cmdline(supervisor + "/cmdline");
    std::string first;
    std::string second;
    // Linux separates the arguments in cmdline with NULs, so each read takes one argument. The
    // first is the name the process goes by, which need not match the path of its program.
    std::getline(cmdline, first, '\0');
    std::getline(cmdline, second, '\0');
    EXPECT_EQ(first, "kivovpn-service-supervisor");
    EXPECT_EQ(second, "--kivovpn-service-supervisor");
    EXPECT_EQ(fs::read_symlink(supervisor + "/exe").string(), own_program);
    // Detached: no child of this program, and in a session of its own.
    const uint32_t supervisor_pid = ParentProcessId(status.process_id);
    EXPECT_NE(ParentProcessId(supervisor_pid), static_cast<uint32_t>(::getpid()));
    EXPECT_NE(::getsid(static_cast<pid_t>(supervisor_pid)), ::getsid(0));
    // The task folder has one entry for each thread: exactly 1 means that none of the caller's
    // four busy threads came along.
    EXPECT_EQ(fs::directory_entry(supervisor + "/task").exists() &&
                  std::distance(fs::directory_iterator(supervisor + "/task"),
                                fs::directory_iterator()),
              1);
    ASSERT_EQ(service->Control(kServiceControlStop), kErrorSuccess);
    ASSERT_EQ(WaitForServiceState(*service, kServiceStopped, kStateWaitMs), kErrorSuccess);
  }
  // Ends the loops; the joins would otherwise wait forever.
  done = true;
  for (std::thread& thread : busy) thread.join();
}

TEST_F(ServiceManagerTest, RefusesProgramsThatRootDoesNotSolelyOwn) {
  std::unique_ptr<ServiceHandle> service;
  ServiceConfig config;
  config.binary_path = "/nonexistent/kivovpn-service --x";
  ASSERT_EQ(manager_->CreateService(kName, config, kServiceAllAccess, service), kErrorSuccess);
  // Creation takes a program that does not exist, and the start is what reports it.
  EXPECT_EQ(service->Start(), kErrorFileNotFound);

  const fs::path copy = root_.path() / "service copy";
  ASSERT_TRUE(fs::copy_file(KIVOVPN_TEST_SERVICE_PATH, copy));
  // Mode 0775 lets the group write to the file, which is enough for the start to be refused.
  fs::permissions(copy, fs::perms(0775));
  ServiceConfigChange change;
  // The file name contains a space, so the path has to be quoted to stay one word.
  change.binary_path = "\"" + copy.string() + "\"";
  ASSERT_EQ(service->ChangeConfig(change), kErrorSuccess);
  EXPECT_EQ(service->Start(), kErrorAccessDenied);
  ServiceStatus status;
  ASSERT_EQ(service->QueryStatus(status), kErrorSuccess);
  // A refused start leaves no half-started state behind.
  EXPECT_EQ(status.current_state, kServiceStopped);

  // Only the write bit of the group goes (0775 to 0755), and the same service then starts.
  fs::permissions(copy, fs::perms(0755));
  EXPECT_EQ(service->Start(), kErrorSuccess);
}

TEST_F(ServiceManagerTest, OtherCallersGetOnlyQueryRights) {
  std::unique_ptr<ServiceHandle> service;
  ASSERT_EQ(Create("", service), kErrorSuccess);
  ASSERT_TRUE(root_.MakeUserHome(kNobody));
  // Copied so that the child's function carries its own paths and does not refer to the fixture.
  const SystemPaths paths = root_.paths();
  // The child answers with the number of the step that failed, 1 to 6, and 0 when all went as
  // expected, so the joined code tells which right was wrong.
  auto child = TestChild::Start(
      [paths]() -> uint32_t {
        std::unique_ptr<ServiceManager> manager;
        if (ServiceManager::Open(paths, kScManagerAllAccess, manager) != kErrorAccessDenied) {
          return 1;
        }
        if (ServiceManager::Open(paths, kScManagerConnect, manager) != kErrorSuccess) return 2;
        std::unique_ptr<ServiceHandle> handle;
        // The right to start is refused when the handle is opened, before any start is tried.
        if (manager->OpenService(kName, kServiceStart, handle) != kErrorAccessDenied) return 3;
        // Any error is a number other than 0 and so counts as a failure here.
        if (manager->OpenService(kName, kServiceQueryStatus | kServiceQueryConfig, handle)) {
          return 4;
        }
        ServiceStatus status;
        ServiceConfig config;
        if (handle->QueryStatus(status) || handle->QueryConfig(config)) return 5;
        return status.current_state == kServiceStopped ? 0 : 6;
      },
      kNobody);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Join(), 0u);
}

TEST(ServiceDispatcher, AProgramTheManagerDidNotStartCannotConnect) {
  // Run in a child so that the changed environment variable does not reach the other cases.
  auto child = TestChild::Start([]() -> uint32_t {
    ::setenv(std::string(kServiceControlFdVariable).c_str(), "1", 1);  // not a channel
    const bool ran = StartServiceDispatcher("x", [](const std::vector<std::string>&) {});
    // A dispatcher that did run would answer 0, which cannot be mistaken for the expected error.
    return ran ? 0 : GetLastError();
  });
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Join(), kErrorFailedServiceControllerConnect);
  // The test process has no connected dispatcher either, so registering a handler gives no handle
  // and the same error.
  ServiceStatusHandle handle = RegisterServiceControlHandler("x", nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(GetLastError(), kErrorFailedServiceControllerConnect);
  // Without a handle there is nobody to report to, and the call says so by its answer.
  EXPECT_FALSE(SetServiceStatus(nullptr, ServiceStatus{}));
}

}  // namespace
}  // namespace kivovpn::platform
