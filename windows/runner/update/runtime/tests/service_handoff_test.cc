// The launcher's hand-off against the real installed service under the real service manager of a
// private machine root: the service steps aside for a broker and is given back, never from a
// changed configuration or binary, never while a runtime holds the exclusive lock; a service that
// does not step aside in time is left running; and a lease an earlier launcher left behind in any
// state is recovered first, or blocks while a party of it still runs.
#include "windows/runner/update/runtime/service_handoff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/common/handoff/tests/lease_test_support.h"
#include "windows/runner/common/handoff/utf16_text.h"
#include "windows/runner/common/integrity/file_identity.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/common/runtime_lock/runtime_lock.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/host/tests/signed_install_test.h"

namespace kivovpn::runtime_launcher {
namespace {

namespace fs = std::filesystem;
using kivovpn_handoff::LeaseState;
using kivovpn_handoff::PortableServiceLease;
using kivovpn_handoff::testing::IdentityOf;

// Real time plus whatever the hand-off's polls slept, which passes at once: the 12-s waits end
// quickly while the service manager's own waits run on real time.
class SkippingClock final : public platform::Clock, public platform::Sleeper {
 public:
  // Skipped time is added to the real clock: after one SleepMs(500) the reading has moved by 500
  // plus the roughly 1 ms really slept. Code that polls must therefore get the same object as both
  // clock and sleeper, or its deadline would not come nearer by the time it asked to sleep.
  uint64_t NowMs() const override { return platform::SystemClock().NowMs() + skipped_; }
  void SleepMs(uint64_t ms) override {
    skipped_ += ms;
    // The short real sleep gives the service and its manager a chance to run between two polls.
    platform::SystemSleeper().SleepMs(1);
  }

 private:
  uint64_t skipped_ = 0;
};

// The real journal, except that the lease it creates names another installed service process
// (still a valid lease), which the service refuses to step aside for.
class ForeignServiceJournal final : public kivovpn_handoff::LeaseJournalInterface {
 public:
  // Keeps only a reference, so the real journal has to outlive this wrapper.
  explicit ForeignServiceJournal(kivovpn_handoff::LeaseJournalInterface& real) : real_(real) {}
  bool Load(PortableServiceLease* lease, uint32_t* code) override {
    return real_.Load(lease, code);
  }
  bool Create(const PortableServiceLease& lease, uint32_t* code) override {
    PortableServiceLease foreign = lease;
    // The process id stays the same and only the creation time moves by one, which is enough to
    // name a different process. The change is made in a copy, so the caller's lease still holds
    // the true identity.
    ++foreign.processes[kivovpn_handoff::kInstalledService].creation_time;
    return real_.Create(foreign, code);
  }
  // Only Create alters what is stored; this and the remaining calls pass straight through,
  // including the state that the caller expects to find.
  bool Update(const PortableServiceLease& lease, LeaseState expected, uint32_t* code) override {
    return real_.Update(lease, expected, code);
  }
  bool Remove(std::string_view lease_id, uint32_t* code) override {
    return real_.Remove(lease_id, code);
  }
  bool CaptureProcess(const platform::ProcessRef& process,
                      kivovpn_handoff::ProcessIdentity& identity, uint32_t* code) override {
    return real_.CaptureProcess(process, identity, code);
  }
  kivovpn_handoff::ProcessCheck CheckProcess(const kivovpn_handoff::ProcessIdentity& identity,
                                             uint32_t* code) override {
    return real_.CheckProcess(identity, code);
  }
  bool CaptureFileIdentity(const platform::HeldFile& file, integrity::FileIdentity& identity,
                           uint32_t* code) override {
    return real_.CaptureFileIdentity(file, identity, code);
  }

 private:
  kivovpn_handoff::LeaseJournalInterface& real_;
};

// Shared ground for the hand-off tests: an installed service from the base fixture, the real
// journal, and helpers that read the service and the lease independently of the hand-off under
// test. The tests compare these two views after each step instead of relying on the returned code
// alone.
class ServiceHandoffTest : public host::testing::SignedInstallTest {
 protected:
  void SetUp() override {
    SignedInstallTest::SetUp();
    ASSERT_TRUE(integrity::OpenRegularFile(launcher_, client_, /*lock_folders=*/false));
    uint32_t error = platform::kErrorSuccess;
    // The test process itself is the client passed to Begin, so that party is certain to be alive
    // during the whole test.
    self_ = platform::ProcessRef::Open(platform::CurrentProcessId(), error);
    ASSERT_TRUE(self_) << error;
  }

  std::unique_ptr<ServiceHandoff> NewHandoff() {
    return NewHandoff(journal_, platform::SystemClock(), platform::SystemSleeper());
  }
  std::unique_ptr<ServiceHandoff> NewHandoff(kivovpn_handoff::LeaseJournalInterface& journal,
                                             const platform::Clock& clock,
                                             platform::Sleeper& sleeper) {
    // The check below copies the paths into its closure, because the hand-off may call it after
    // this function and its local variable are gone.
    const platform::SystemPaths paths = root_.paths();
    return std::make_unique<ServiceHandoff>(
        paths,
        [paths](platform::ServiceHandle& service, const integrity::OpenedFile& launcher,
                InstalledServiceCheck& check) {
          return CheckInstalledServiceConfig(service, launcher, check, paths);
        },
        journal, clock, sleeper);
  }

  // Opens the service manager on first use and keeps it for later calls. Null means that either
  // the manager or the service could not be opened; the error code is dropped, so callers test the
  // pointer. The handle can do only what the access argument asks for.
  std::unique_ptr<platform::ServiceHandle> OpenService(uint32_t access) {
    if (!manager_ && platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect,
                                                    manager_) != platform::kErrorSuccess) {
      return nullptr;
    }
    std::unique_ptr<platform::ServiceHandle> service;
    manager_->OpenService(runtime::kServiceName, access, service);
    return service;
  }

  platform::ServiceStatus Status() {
    platform::ServiceStatus status;
    const auto service = OpenService(platform::kServiceQueryStatus);
    // A failed open or query is recorded without stopping the test, and the caller then gets a
    // default status.
    EXPECT_TRUE(service && service->QueryStatus(status) == platform::kErrorSuccess);
    return status;
  }

  platform::ServiceStatus WaitUntilRunning() {
    platform::ServiceStatus status;
    const auto service = OpenService(platform::kServiceQueryStatus);
    EXPECT_TRUE(service);
    if (service) {
      // This wait runs on real time, even in a test whose hand-off uses SkippingClock.
      EXPECT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning,
                                              host::testing::kStateTimeoutMs, &status),
                platform::kErrorSuccess);
    }
    return status;
  }

  // Reads through the real journal, even when the hand-off was given a wrapper, so it shows what
  // was really stored. Having no lease is not a failure: Load succeeds and present is false.
  PortableServiceLease StoredLease() {
    PortableServiceLease lease;
    uint32_t code = 0;
    EXPECT_TRUE(journal_.Load(&lease, &code)) << code;
    return lease;
  }

  // The exact form the hand-off accepts: the path in quotes, then the single switch. It is also
  // what the stale leases record and what a changed configuration is set back to.
  std::string CommandLine() const { return "\"" + service_.string() + "\" --kivovpn-vpn-service"; }

  // Puts a new file in the service program's place (another file identity), as an update would.
  void ReplaceServiceProgram(const std::vector<uint8_t>& content) {
    // The copy is finished under another name and then renamed over the program. Writing into the
    // file in place would keep its identity and would touch the program the running service was
    // started from; after the rename that process still has its old file.
    const fs::path staged = root_.path() / "replacement";
    runtime::test_fixture::SignedCopy(staged, content, signer_);
    // Set before the rename, so that the service path never names a file that cannot be executed.
    fs::permissions(staged, fs::perms(0755));
    fs::rename(staged, service_);
  }

  integrity::OpenedFile launcher_;
  std::unique_ptr<platform::ProcessRef> self_;
  kivovpn_handoff::ProtectedLeaseJournal journal_{root_.paths(), platform::SystemClock(),
                                                  platform::SystemSleeper()};
  std::unique_ptr<platform::ServiceManager> manager_;
};

TEST_F(ServiceHandoffTest, NoServiceOrAStoppedOneIsNothingToTakeOver) {
  {
    // Nothing has been installed yet, so this block covers the missing service; the rest of the
    // test covers one that is installed but stopped.
    const auto handoff = NewHandoff();
    EXPECT_EQ(handoff->Begin(launcher_, *self_), platform::kErrorSuccess);
    EXPECT_FALSE(handoff->ControlSent());
    EXPECT_EQ(handoff->Finish(), platform::kErrorSuccess);
  }
  ASSERT_NE(InstallRunning(), 0u);
  const auto service = OpenService(platform::kServiceStop | platform::kServiceQueryStatus);
  ASSERT_TRUE(service && host::StopServiceAndWait(*service));
  const auto handoff = NewHandoff();
  EXPECT_EQ(handoff->Begin(launcher_, *self_), platform::kErrorSuccess);
  EXPECT_FALSE(handoff->ControlSent());
  // Closing must not start a service that this hand-off did not stop, which the last check
  // confirms.
  handoff->Close();
  EXPECT_FALSE(StoredLease().present);
  EXPECT_EQ(Status().current_state, platform::kServiceStopped);
}

TEST_F(ServiceHandoffTest, TheServiceStepsAsideForTheBrokerAndComesBackWithANewProcess) {
  const uint32_t first = InstallRunning();
  ASSERT_NE(first, 0u);
  const auto handoff = NewHandoff();
  ASSERT_EQ(handoff->Begin(launcher_, *self_), platform::kErrorSuccess);
  EXPECT_TRUE(handoff->ControlSent());
  EXPECT_EQ(Status().current_state, platform::kServiceStopped);
  // Once Begin succeeds the service has already stopped and the lease says so, which is the state
  // from which a broker can be recorded.
  EXPECT_EQ(StoredLease().state, LeaseState::kReleased);

  const auto broker = kivovpn_handoff::testing::StartIdleChild();
  ASSERT_TRUE(broker);
  uint32_t error = platform::kErrorSuccess;
  // The reference is taken while the child is alive, and RecordBroker stores that process in the
  // lease.
  const auto broker_ref = platform::ProcessRef::Open(broker->Pid(), error);
  ASSERT_TRUE(broker_ref) << error;
  ASSERT_EQ(handoff->RecordBroker(*broker_ref), platform::kErrorSuccess);
  const PortableServiceLease recorded = StoredLease();
  EXPECT_EQ(recorded.state, LeaseState::kBrokerRunning);
  EXPECT_EQ(recorded.processes[kivovpn_handoff::kBroker].process_id, broker->Pid());

  broker->Kill();
  // Join makes sure the broker named in the lease has really ended before Finish is asked to bring
  // the service back.
  broker->Join();
  ASSERT_EQ(handoff->Finish(), platform::kErrorSuccess);
  const platform::ServiceStatus back = WaitUntilRunning();
  EXPECT_EQ(back.current_state, platform::kServiceRunning);
  EXPECT_NE(back.process_id, 0u);
  // A process id other than the first one shows a real restart, not a service that had kept
  // running all along.
  EXPECT_NE(back.process_id, first);
  EXPECT_FALSE(StoredLease().present);
}

TEST_F(ServiceHandoffTest, AHeldRuntimeLockKeepsTheServiceStoppedUntilItIsFree) {
  ASSERT_NE(InstallRunning(), 0u);
  const auto handoff = NewHandoff();
  ASSERT_EQ(handoff->Begin(launcher_, *self_), platform::kErrorSuccess);
  {
    // The inner block limits how long the lock is held. Finish fails inside it but leaves the
    // lease in kReleased, and that record is what lets RestoreService complete the same hand-off
    // once the block has ended.
    runtime_lock::RuntimeLock held(root_.paths());
    ASSERT_TRUE(runtime_lock::AcquireRuntimeLock(held));
    EXPECT_EQ(handoff->Finish(), platform::kErrorBusy);
    EXPECT_EQ(Status().current_state, platform::kServiceStopped);
    EXPECT_EQ(StoredLease().state, LeaseState::kReleased);
  }
  EXPECT_EQ(handoff->RestoreService(), platform::kErrorSuccess);
  EXPECT_FALSE(StoredLease().present);
  EXPECT_NE(WaitUntilRunning().process_id, 0u);
}

TEST_F(ServiceHandoffTest, AReplacedServiceProgramIsNotStartedAgain) {
  ASSERT_NE(InstallRunning(), 0u);
  const auto handoff = NewHandoff();
  ASSERT_EQ(handoff->Begin(launcher_, *self_), platform::kErrorSuccess);
  // The new file is made from the program's own bytes, so what is refused here is a different file
  // at the path, not a different program.
  ReplaceServiceProgram(runtime::test_fixture::ReadWholeFile(service_));
  EXPECT_EQ(handoff->Finish(), platform::kErrorBadConfiguration);
  EXPECT_EQ(Status().current_state, platform::kServiceStopped);
  // The lease survives the refusal, so the interrupted hand-off stays on record.
  EXPECT_TRUE(StoredLease().present);
}

TEST_F(ServiceHandoffTest, AServiceThatDoesNotStopWithinTwelveSecondsIsBusyAndKeepsRunning) {
  const uint32_t pid = InstallRunning();
  ASSERT_NE(pid, 0u);
  ForeignServiceJournal journal(journal_);
  SkippingClock clock;
  // One object serves as clock and sleeper, so the polls use up the full wait quickly. It and the
  // journal are declared before the hand-off and are therefore destroyed after it.
  const auto handoff = NewHandoff(journal, clock, clock);
  // Taken from the skipping clock, so the difference below counts the skipped time; on the system
  // clock the wait would look far too short.
  const uint64_t asked = clock.NowMs();
  EXPECT_EQ(handoff->Begin(launcher_, *self_), platform::kErrorBusy);
  EXPECT_GE(clock.NowMs() - asked, kHandoffWaitMs);
  EXPECT_TRUE(handoff->ControlSent());
  // Still kRequested: the control was sent, but the service never granted it.
  EXPECT_EQ(StoredLease().state, LeaseState::kRequested);
  // The request never granted is withdrawn once the service is seen running; nothing restarts it.
  handoff->Close();
  EXPECT_FALSE(StoredLease().present);
  const platform::ServiceStatus status = Status();
  EXPECT_EQ(status.current_state, platform::kServiceRunning);
  // The same process id shows that the service was neither stopped nor restarted on the way.
  EXPECT_EQ(status.process_id, pid);
}

TEST_F(ServiceHandoffTest, AServiceThatIsNotExactlyOursIsRefusedBeforeAnyLease) {
  struct Case {
    const char* name;
    std::string binary_path;  // empty: unchanged
    std::string account;      // empty: unchanged
    bool old_version;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"unquoted path", service_.string() + " --kivovpn-vpn-service", "", false,
       platform::kErrorBadConfiguration},
      {"extra argument", CommandLine() + " --verbose", "", false, platform::kErrorBadConfiguration},
      {"version 1.0.2", "", "", true, platform::kErrorNotSupported},
  };
  const uint32_t pid = InstallRunning();
  ASSERT_NE(pid, 0u);
  // Read before a row replaces the program, so that these bytes can be put back at the end of that
  // row.
  const std::vector<uint8_t> program = runtime::test_fixture::ReadWholeFile(service_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = OpenService(platform::kServiceChangeConfig);
    ASSERT_TRUE(service);
    platform::ServiceConfigChange change;
    if (!c.binary_path.empty()) change.binary_path = c.binary_path;
    if (!c.account.empty()) change.account = c.account;
    ASSERT_EQ(service->ChangeConfig(change), platform::kErrorSuccess);
    // Only the file on disk changes here. The running service keeps its process, which is why the
    // process id checked below must still match.
    if (c.old_version)
      ReplaceServiceProgram(runtime::test_fixture::WithVersion(program, {1, 0, 2}));
    {
      // The hand-off is destroyed at the end of this block, so the checks after it also cover
      // whatever its destructor does.
      const auto handoff = NewHandoff();
      EXPECT_EQ(handoff->Begin(launcher_, *self_), c.code);
      EXPECT_FALSE(handoff->ControlSent());
    }
    EXPECT_FALSE(StoredLease().present);
    EXPECT_EQ(Status().process_id, pid);
    // Each row ends by restoring the command line, the account and, where it was replaced, the
    // program, so that the next row differs from a good installation in one respect only.
    platform::ServiceConfigChange back;
    back.binary_path = CommandLine();
    back.account = std::string(platform::kLocalSystemAccount);
    ASSERT_EQ(service->ChangeConfig(back), platform::kErrorSuccess);
    if (c.old_version) ReplaceServiceProgram(program);
  }
}

// One lease left behind by an earlier launcher, described by its state and by which of its parties
// still run, with the code that Begin must return for it.
struct StaleCase {
  const char* name;
  LeaseState state;
  bool launcher_runs;
  // For kRequested, true means that the process named in the lease was never stopped. For the
  // later states it means that the service was stopped and then started again as a new process.
  bool service_runs;
  uint32_t code;
  bool broker_runs = false;  // state 3 only: the broker named in the lease still runs
};

class StaleLeaseTest : public ServiceHandoffTest,
                       public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleLeaseTest, IsRecoveredOrBlocksAsItsStateSays) {
  const StaleCase& c = GetParam();
  const uint32_t pid = InstallRunning();
  ASSERT_NE(pid, 0u);

  PortableServiceLease lease;
  lease.present = true;
  // Each lease is created as kRequested and moved to the state of its case afterwards, because the
  // Update below names kRequested as the state it expects to replace.
  lease.state = LeaseState::kRequested;
  lease.lease_id = integrity::NewRandomHexId();
  lease.command_line = *kivovpn_handoff::Utf8ToUtf16(CommandLine());
  lease.processes[kivovpn_handoff::kDesktopClient] = IdentityOf(platform::CurrentProcessId());
  // Identities are captured while their processes are alive, so this comes before the service is
  // stopped further down.
  lease.processes[kivovpn_handoff::kInstalledService] = IdentityOf(pid);
  lease.service_file = *integrity::GetFileIdentity(
      platform::HeldFile::Open(service_, platform::HeldKind::kRegularFile));
  // A running launcher is the test process itself. For a dead one a child is started, its identity
  // is captured, and only then is it killed and joined, so the lease names a process that existed
  // and has ended.
  if (c.launcher_runs) {
    lease.processes[kivovpn_handoff::kLauncher] = IdentityOf(platform::CurrentProcessId());
  } else {
    const auto launcher = kivovpn_handoff::testing::StartIdleChild();
    ASSERT_TRUE(launcher);
    lease.processes[kivovpn_handoff::kLauncher] = IdentityOf(launcher->Pid());
    launcher->Kill();
    launcher->Join();
  }
  // Declared outside the block so that a broker meant to be running is still there when Begin
  // looks at the lease.
  std::unique_ptr<platform::TestChild> broker;
  if (c.state == LeaseState::kBrokerRunning) {
    broker = kivovpn_handoff::testing::StartIdleChild();
    ASSERT_TRUE(broker);
    lease.processes[kivovpn_handoff::kBroker] = IdentityOf(broker->Pid());
    if (!c.broker_runs) {
      broker->Kill();
      broker->Join();
    }
  }
  uint32_t code = 0;
  ASSERT_TRUE(journal_.Create(lease, &code)) << code;
  if (c.state != LeaseState::kRequested) {
    lease.state = c.state;
    ASSERT_TRUE(journal_.Update(lease, LeaseState::kRequested, &code)) << code;
  }
  const auto service = OpenService(platform::kServiceStop | platform::kServiceQueryStatus);
  ASSERT_TRUE(service);
  // The service of the lease has ended in every state but the first; it may have come back since.
  // It reports itself stopped just before its process ends, and the lease names the process.
  if (c.state != LeaseState::kRequested || !c.service_runs) {
    uint32_t error = 0;
    // Opened before the stop, since afterwards the id might no longer lead to the process that has
    // to be waited for.
    const auto process = platform::ProcessRef::Open(pid, error);
    ASSERT_TRUE(process) << error;
    ASSERT_TRUE(host::StopServiceAndWait(*service));
    ASSERT_TRUE(process->Wait(30000));
  }
  // The restarted service is another process than the one in the lease, so the lease's service
  // identity no longer describes what is running.
  if (c.state != LeaseState::kRequested && c.service_runs) {
    const auto starter = OpenService(platform::kServiceStart);
    ASSERT_TRUE(starter);
    ASSERT_EQ(starter->Start(), platform::kErrorSuccess);
    WaitUntilRunning();
  }

  const auto handoff = NewHandoff();
  EXPECT_EQ(handoff->Begin(launcher_, *self_), c.code);
  // The broker may end only after Begin has returned; ending it earlier would turn this case into
  // the one where the broker ran and ended.
  if (broker && c.broker_runs) {
    broker->Kill();
    broker->Join();
  }
  const PortableServiceLease after = StoredLease();
  if (c.code == platform::kErrorSuccess) {
    // The old lease is gone and the service was taken over afresh.
    ASSERT_TRUE(after.present);
    // A new id tells the fresh lease from the old one, which could also be in kReleased and would
    // pass the state check alone.
    EXPECT_NE(after.lease_id, lease.lease_id);
    EXPECT_EQ(after.state, LeaseState::kReleased);
    EXPECT_EQ(Status().current_state, platform::kServiceStopped);
    // Finishing shows that the recovered installation can go through a complete hand-off, up to
    // the service running again.
    EXPECT_EQ(handoff->Finish(), platform::kErrorSuccess);
    EXPECT_EQ(WaitUntilRunning().current_state, platform::kServiceRunning);
  } else {
    // When blocked, Begin must leave things as they were: no control sent, and the old lease kept
    // with its id and state.
    EXPECT_FALSE(handoff->ControlSent());
    EXPECT_EQ(after.lease_id, lease.lease_id);
    EXPECT_EQ(after.state, c.state);
  }
}

// In kRestoring the service decides: if it is back, the old lease is cleared and Begin goes on,
// but if it is stopped the answer is kErrorRetry and the lease stays. Only the BrokerStillRuns row
// sets the trailing flag; the others keep its default of false. The names become part of the test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Leases, StaleLeaseTest,
    ::testing::Values(StaleCase{"RequestedByADeadLauncher", LeaseState::kRequested, false, true,
                                platform::kErrorSuccess},
                      StaleCase{"RequestedByARunningLauncher", LeaseState::kRequested, true, true,
                                platform::kErrorBusy},
                      StaleCase{"ReleasedWithTheServiceStopped", LeaseState::kReleased, false,
                                false, platform::kErrorSuccess},
                      StaleCase{"BrokerRanAndEnded", LeaseState::kBrokerRunning, false, false,
                                platform::kErrorSuccess},
                      StaleCase{"BrokerStillRuns", LeaseState::kBrokerRunning, false, false,
                                platform::kErrorBusy, true},
                      StaleCase{"RestoringWithTheServiceStopped", LeaseState::kRestoring, false,
                                false, platform::kErrorRetry},
                      StaleCase{"RestoringWithTheServiceBack", LeaseState::kRestoring, false, true,
                                platform::kErrorSuccess}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivovpn::runtime_launcher
