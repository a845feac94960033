/*
 * Takes a running installed service out of the way for a portable broker and gives it back
 * afterwards, with a journal lease recording how far the exchange has got. Begin settles an
 * earlier lease, checks the service, writes a kRequested lease and sends the control; WaitForStop
 * accepts the stop once the lease is kReleased. RecordBroker moves it to kBrokerRunning, and
 * Finish restores the service through kRestoring and removes the lease. `control_sent_` tells
 * RecordBroker and Finish whether they have work to do. The order is Begin, RecordBroker, Finish,
 * and Close at the end.
 */
#include "windows/runner/update/runtime/service_handoff.h"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "windows/runner/common/handoff/utf16_text.h"
#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/runtime/safe_path.h"
#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/common/runtime_lock/runtime_lock.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/service/identity/service_switches.h"

namespace kivovpn::runtime_launcher {
namespace {

using kivovpn_handoff::LeaseState;
using kivovpn_handoff::ProcessCheck;

// The rights cover the hand-off control, the later start and the two queries. The right to stop is
// not among them: the service is asked to step aside and ends by itself.
constexpr uint32_t kServiceRights = platform::kServiceUserDefinedControl | platform::kServiceStart |
                                    platform::kServiceQueryStatus | platform::kServiceQueryConfig;

// Compares major first, then minor, then patch, as numbers: 1.10.0 is at least 1.9.5, because 10
// is greater than 9 and the patch is then not looked at.
bool AtLeast(const integrity::RuntimeVersion& version, const integrity::RuntimeVersion& minimum) {
  return std::tie(version.major, version.minor, version.patch) >=
         std::tie(minimum.major, minimum.minor, minimum.patch);
}

// Keeps a failure that left no code from being returned as 0, which callers read as success.
uint32_t CodeOr5(uint32_t code) {
  return code != platform::kErrorSuccess ? code : platform::kErrorAccessDenied;
}

// A party of an earlier hand-off: 170 while it runs, its error (or 5) when it cannot be told.
uint32_t CheckEnded(kivovpn_handoff::LeaseJournalInterface& journal,
                    const kivovpn_handoff::ProcessIdentity& identity) {
  uint32_t code = platform::kErrorSuccess;
  switch (journal.CheckProcess(identity, &code)) {
    case ProcessCheck::kEnded:
      return platform::kErrorSuccess;
    case ProcessCheck::kRunning:
      return platform::kErrorBusy;
    case ProcessCheck::kError:
      break;
  }
  return CodeOr5(code);
}

}  // namespace

// A failed query and an unexpected type, account or empty path all give the same code, and
// `command_line` is then left unchanged. CheckServiceUnchanged uses this too, so a service moved
// to another account later is noticed as well.
uint32_t QueryServiceBinaryPath(const platform::ServiceHandle& service, std::string& command_line) {
  platform::ServiceConfig config;
  if (service.QueryConfig(config) != platform::kErrorSuccess ||
      config.service_type != platform::kServiceWin32OwnProcess || config.binary_path.empty() ||
      config.account != platform::kLocalSystemAccount) {
    return platform::kErrorBadConfiguration;
  }
  command_line = config.binary_path;
  return platform::kErrorSuccess;
}

// Fills `check` as it goes: the command line, the locked folder and the open binary. Later steps
// compare against these, so they must stay in place until the service has been restored.
uint32_t CheckInstalledServiceConfig(platform::ServiceHandle& service,
                                     const integrity::OpenedFile& launcher,
                                     InstalledServiceCheck& check,
                                     const platform::SystemPaths& paths) {
  uint32_t code = QueryServiceBinaryPath(service, check.command_line);
  if (code != platform::kErrorSuccess) return code;
  // Only the exact form the installation writes is ours; anything else was changed by someone.
  const std::optional<std::vector<std::string>> args =
      platform::SplitServiceCommandLine(check.command_line);
  if (!args || args->size() != 2 || (*args)[1] != service::kServiceSwitch) {
    return platform::kErrorBadConfiguration;
  }
  const std::string& program = (*args)[0];
  const std::filesystem::path program_path(program);
  // The command line is rebuilt from its parts and compared whole. An unquoted path or a second
  // space could split into the same two arguments, yet it differs from the rebuilt text and is
  // refused.
  if (!runtime::IsSafeAbsolutePath(program) ||
      !platform::EqualsIgnoringCase(program_path.filename().string(),
                                    runtime::kServiceProgramName) ||
      check.command_line != "\"" + program + "\" " + std::string(service::kServiceSwitch) ||
      !runtime::CheckInstallDirectory(check.folder, program_path, /*require_service=*/true,
                                      /*require_client=*/false) ||
      !integrity::OpenRegularFile(check.binary, program_path, /*lock_folders=*/false)) {
    return platform::kErrorBadConfiguration;
  }
  integrity::RuntimeVersion version;
  std::vector<uint8_t> launcher_signer;
  std::vector<uint8_t> service_signer;
  // The order matters: each signer is filled by its own signature check, and the names are
  // compared last. A service that is too old or signed by someone else gives 50 here, apart from
  // the bad configuration code above.
  if (!integrity::ReadFileVersion(check.binary, version, /*require_product_name=*/true) ||
      !AtLeast(version, kMinHandoffServiceVersion) || !integrity::IsX64Image(check.binary.file()) ||
      !integrity::VerifyAuthenticodeChain(launcher, launcher_signer, nullptr, false, paths) ||
      !integrity::VerifyAuthenticodeChain(check.binary, service_signer, nullptr, false, paths) ||
      !integrity::SignerNameMatches(launcher_signer, service_signer)) {
    return platform::kErrorNotSupported;
  }
  return platform::kErrorSuccess;
}

ServiceHandoff::ServiceHandoff(platform::SystemPaths paths, ServiceConfigCheck check,
                               kivovpn_handoff::LeaseJournalInterface& journal,
                               const platform::Clock& clock, platform::Sleeper& sleeper)
    : paths_(std::move(paths)),
      check_config_(std::move(check)),
      journal_(journal),
      clock_(clock),
      sleeper_(sleeper) {}

// The mutex stays with this object until Close, so two launchers cannot hand over at the same
// time. Calling this again while it is open is refused with an invalid handle code.
uint32_t ServiceHandoff::AcquireHandoffMutex() {
  if (mutex_.IsValid()) return platform::kErrorInvalidHandle;
  std::unique_ptr<platform::MachineLockNamespace> space;
  uint32_t code = platform::MachineLockNamespace::Open(paths_, platform::kGlobalLockNamespace,
                                                       /*create=*/true, space);
  if (code != platform::kErrorSuccess) return code;
  code = platform::MachineLock::Open(*space, runtime::kPortableHandoffMutexName, /*create=*/true,
                                     mutex_);
  if (code != platform::kErrorSuccess) return code;
  // A lock file anyone but root could have made might be held to block every hand-off.
  if (mutex_.CheckTrusted() != platform::kErrorSuccess) return platform::kErrorAccessDenied;
  return mutex_.TryAcquire() == platform::kErrorSuccess ? platform::kErrorSuccess
                                                        : platform::kErrorBusy;
}

// Success has two meanings. Either there was no running service to move, in which case no control
// was sent and Finish has nothing to restore, or the service has stopped and its lease is
// released.
uint32_t ServiceHandoff::Begin(const integrity::OpenedFile& launcher,
                               const platform::ProcessRef& client) {
  uint32_t code = AcquireHandoffMutex();
  if (code != platform::kErrorSuccess) return code;
  code = platform::ServiceManager::Open(paths_, platform::kScManagerConnect, manager_, clock_,
                                        sleeper_);
  if (code != platform::kErrorSuccess) return code;
  code = manager_->OpenService(runtime::kServiceName, kServiceRights, service_);
  if (code == platform::kErrorServiceDoesNotExist) {
    kivovpn_handoff::PortableServiceLease left;
    if (!journal_.Load(&left, &code)) return code;
    // A lease without its service can be neither recovered nor ignored.
    return left.present ? platform::kErrorServiceDoesNotExist : platform::kErrorSuccess;
  }
  if (code != platform::kErrorSuccess) return code;
  if (!journal_.Load(&lease_, &code)) return code;
  platform::ServiceStatus status;
  code = service_->QueryStatus(status);
  if (code != platform::kErrorSuccess) return code;

  bool checked = false;
  // A lease found here comes from an earlier hand-off. The configuration is checked first because
  // recovery compares the service with `installed_`; `checked` then spares the second check below.
  if (lease_.present) {
    code = check_config_(*service_, launcher, installed_);
    if (code != platform::kErrorSuccess) return code;
    checked = true;
    code = RecoverStaleLease();
    if (code != platform::kErrorSuccess) return code;
    code = service_->QueryStatus(status);
    if (code != platform::kErrorSuccess) return code;
    // Recovery may have just started the service, so a pending start is given up to kHandoffWaitMs
    // to settle. Without the wait, the test for a running service below would return busy.
    const uint64_t start = clock_.NowMs();
    while (status.current_state == platform::kServiceStartPending &&
           clock_.NowMs() - start < kHandoffWaitMs) {
      sleeper_.SleepMs(kHandoffPollMs);
      code = service_->QueryStatus(status);
      if (code != platform::kErrorSuccess) return code;
    }
  }
  // Stopped counts only together with process id 0. A stopped state that still names a process, or
  // a pending stop, falls through to busy.
  if (status.current_state == platform::kServiceStopped && status.process_id == 0) {
    return platform::kErrorSuccess;
  }
  if (status.current_state != platform::kServiceRunning || status.process_id == 0) {
    return platform::kErrorBusy;
  }

  if (!checked) {
    code = check_config_(*service_, launcher, installed_);
    if (code != platform::kErrorSuccess) return code;
  }
  // Opened while the service still runs, because the lease records this process and the wait for
  // the stop needs to know when it has ended.
  old_service_ = platform::ProcessRef::Open(status.process_id, code);
  if (!old_service_) return CodeOr5(code);
  std::unique_ptr<platform::ProcessRef> self =
      platform::ProcessRef::Open(platform::CurrentProcessId(), code);
  if (!self) return CodeOr5(code);

  kivovpn_handoff::PortableServiceLease lease;
  lease.present = true;
  lease.state = LeaseState::kRequested;
  lease.lease_id = integrity::NewRandomHexId();
  const std::optional<std::u16string> command_line =
      kivovpn_handoff::Utf8ToUtf16(installed_.command_line);
  if (!command_line) return platform::kErrorBadConfiguration;
  lease.command_line = *command_line;
  // The lease names the launcher, the client, the old service and the service's file, so that a
  // later launcher can tell whether those parties have ended and whether the file is the same. It
  // is in the journal before the control goes out, since the service answers by changing it.
  if (!journal_.CaptureProcess(*self, lease.processes[kivovpn_handoff::kLauncher], &code) ||
      !journal_.CaptureProcess(client, lease.processes[kivovpn_handoff::kDesktopClient], &code) ||
      !journal_.CaptureProcess(*old_service_, lease.processes[kivovpn_handoff::kInstalledService],
                               &code) ||
      !journal_.CaptureFileIdentity(installed_.binary.file(), lease.service_file, &code) ||
      !journal_.Create(lease, &code)) {
    return CodeOr5(code);
  }
  lease_ = lease;
  code = service_->Control(kHandoffControl);
  // The service was not asked after all, so the lease is withdrawn. The removal has its own code
  // variable to keep the control's error for the caller.
  if (code != platform::kErrorSuccess) {
    uint32_t ignored = 0;
    journal_.Remove(lease_.lease_id, &ignored);
    lease_ = {};
    return code;
  }
  // From here on the service may stop at any moment, so Finish has to deal with it even if the
  // wait below fails. The deadline is also used by Finish.
  control_sent_ = true;
  deadline_ = clock_.NowMs() + kHandoffWaitMs;
  return WaitForStop(client);
}

// A stopped service is not enough: the stop must have been granted through the lease. On failure
// `control_sent_` stays set, so Finish can still bring back a service that stops late.
uint32_t ServiceHandoff::WaitForStop(const platform::ProcessRef& client) {
  platform::ServiceStatus status;
  for (;;) {
    if (!client.IsAlive()) return platform::kErrorCancelled;
    const uint32_t code = service_->QueryStatus(status);
    if (code != platform::kErrorSuccess) return code;
    if (status.current_state == platform::kServiceStopped && status.process_id == 0 &&
        OldServiceEnded()) {
      break;
    }
    if (clock_.NowMs() >= deadline_) return platform::kErrorBusy;
    sleeper_.SleepMs(kHandoffPollMs);
  }
  kivovpn_handoff::PortableServiceLease stored;
  uint32_t code = platform::kErrorSuccess;
  // The lease must still be the one written by Begin and must have become kReleased. Nothing in
  // this class writes that state, so the service did not grant the hand-off if it is absent.
  if (!journal_.Load(&stored, &code) || !stored.present || stored.lease_id != lease_.lease_id ||
      stored.state != LeaseState::kReleased) {
    return platform::kErrorNotSupported;
  }
  lease_ = stored;
  // The lease is released here, but the service ended with an error. No broker is started on top
  // of that, while Finish can still restore the service.
  if (status.win32_exit_code != 0 || status.service_specific_exit_code != 0) {
    return platform::kErrorServiceSpecificError;
  }
  return platform::kErrorSuccess;
}

uint32_t ServiceHandoff::RecordBroker(const platform::ProcessRef& broker) {
  if (!control_sent_) return platform::kErrorSuccess;
  uint32_t code = platform::kErrorSuccess;
  // The hand-off takes its own reference to the broker, matched by identity, so Finish can wait
  // for it independently of the object that started it.
  broker_ = platform::ProcessRef::OpenIfIdentity(broker.Identity(), code);
  if (!broker_) return CodeOr5(code);
  kivovpn_handoff::PortableServiceLease updated = lease_;
  updated.state = LeaseState::kBrokerRunning;
  // `lease_` takes the new state after the journal has accepted it, so memory does not run ahead
  // of the stored lease. kReleased is passed as the state being left.
  if (!journal_.CaptureProcess(*broker_, updated.processes[kivovpn_handoff::kBroker], &code) ||
      !journal_.Update(updated, LeaseState::kReleased, &code)) {
    return CodeOr5(code);
  }
  lease_ = updated;
  return platform::kErrorSuccess;
}

// Waits for the broker first, then reads the lease again, because the service may have granted it
// after WaitForStop gave up. Example: the wait timed out while the lease was kRequested, and the
// service releases it and stops a second later; the loop sees this and restores it.
uint32_t ServiceHandoff::Finish() {
  if (!control_sent_) return platform::kErrorSuccess;
  if (broker_ && !broker_->Wait(platform::kInfinite)) return CodeOr5(platform::GetLastError());
  uint32_t code = platform::kErrorSuccess;
  kivovpn_handoff::PortableServiceLease stored;
  if (!journal_.Load(&stored, &code)) return code;
  if (!stored.present) return platform::kErrorInvalidState;
  lease_ = stored;
  bool released = stored.state != LeaseState::kRequested;
  platform::ServiceStatus status;
  for (;;) {
    code = service_->QueryStatus(status);
    if (code != platform::kErrorSuccess) {
      // While the lease is not granted, a failing query is retried up to the deadline. Once it is
      // granted, the deadline no longer ends the loop, because the service is owed its restart.
      if (!released && clock_.NowMs() >= deadline_) return code;
    } else if (status.current_state == platform::kServiceStopped && status.process_id == 0 &&
               OldServiceEnded()) {
      if (released) return RestoreService();
      break;  // the service stopped without granting: nothing to give back
    } else if (!released) {
      if (!journal_.Load(&stored, &code)) return code;
      if (!stored.present) return platform::kErrorInvalidState;
      lease_ = stored;
      released = stored.state != LeaseState::kRequested;
      if (!released && clock_.NowMs() >= deadline_) {
        // The time is up, there is no grant and the service is still running: it never stepped
        // aside, so removing the lease is enough. Any other state gives busy and keeps the lease.
        if (status.current_state == platform::kServiceRunning) break;
        return platform::kErrorBusy;
      }
    }
    sleeper_.SleepMs(kHandoffPollMs);
  }
  // Cleared before the removal, so a later Finish does nothing even when the journal refuses.
  control_sent_ = false;
  if (!journal_.Remove(lease_.lease_id, &code)) return code;
  lease_ = {};
  return platform::kErrorSuccess;
}

// Takes the runtime lock and lets it go at once, as a test that nobody else holds it. A refusal
// without an error code is reported as busy.
uint32_t ServiceHandoff::CheckRuntimeLockFree() {
  runtime_lock::RuntimeLock lock(paths_);
  if (runtime_lock::AcquireRuntimeLock(lock)) {
    runtime_lock::ReleaseRuntimeLock(lock);
    return platform::kErrorSuccess;
  }
  const uint32_t code = platform::GetLastError();
  return code == platform::kErrorSuccess ? platform::kErrorBusy : code;
}

// Checks that the service is unchanged and the lock free before writing kRestoring, so a refused
// restore leaves the lease in its earlier state and a later launcher can try again.
uint32_t ServiceHandoff::RestoreService() {
  if (!lease_.present) return platform::kErrorInvalidState;
  uint32_t code = CheckServiceUnchanged();
  if (code != platform::kErrorSuccess) return code;
  code = CheckRuntimeLockFree();
  if (code != platform::kErrorSuccess) return code;
  const LeaseState previous = lease_.state;
  lease_.state = LeaseState::kRestoring;
  if (!journal_.Update(lease_, previous, &code)) {
    lease_.state = previous;
    return CodeOr5(code);
  }
  // The restore is now on record, so a second Finish must not start it over. If the start fails,
  // the lease stays in the journal as kRestoring.
  control_sent_ = false;
  code = service_->Start();
  // A service that someone else has started meanwhile is the wanted result, so that code counts as
  // success.
  if (code != platform::kErrorSuccess && code != platform::kErrorServiceAlreadyRunning) return code;
  if (!journal_.Remove(lease_.lease_id, &code)) return code;
  lease_ = {};
  return platform::kErrorSuccess;
}

// Compares three things with what was recorded: the configured command line, the binary held open
// since the check, and the file now found at its path. Any difference gives the bad configuration
// code, and the service is not started.
uint32_t ServiceHandoff::CheckServiceUnchanged() {
  if (!lease_.present) return platform::kErrorInvalidState;
  std::string command_line;
  if (QueryServiceBinaryPath(*service_, command_line) != platform::kErrorSuccess ||
      command_line != installed_.command_line) {
    return platform::kErrorBadConfiguration;
  }
  integrity::FileIdentity identity;
  uint32_t code = platform::kErrorSuccess;
  if (!installed_.binary.IsOpen() ||
      !journal_.CaptureFileIdentity(installed_.binary.file(), identity, &code) ||
      !(identity == lease_.service_file)) {
    return platform::kErrorBadConfiguration;
  }
  // Holding the binary open does not keep another file from being renamed into its place, so the
  // file the configuration names now must be that same file too.
  const platform::HeldFile current =
      platform::HeldFile::Open(installed_.binary.path(), platform::HeldKind::kRegularFile);
  if (!current.IsOpen() || !journal_.CaptureFileIdentity(current, identity, &code) ||
      !(identity == lease_.service_file)) {
    return platform::kErrorBadConfiguration;
  }
  return platform::kErrorSuccess;
}

// Decides what to do with a lease whose launcher may have died. A live launcher gives busy. A
// kRequested lease is simply removed, as nothing was granted. For a later state, the broker and
// the old service must have ended too; a stopped service is then restored, and one that is
// starting or running needs no more than the lease's removal.
uint32_t ServiceHandoff::RecoverStaleLease() {
  uint32_t code = CheckEnded(journal_, lease_.processes[kivovpn_handoff::kLauncher]);
  if (code != platform::kErrorSuccess) return code;
  if (lease_.state != LeaseState::kRequested) {
    const kivovpn_handoff::ProcessIdentity& broker = lease_.processes[kivovpn_handoff::kBroker];
    // Process id 0 means that no broker was recorded, as when the launcher ended between the grant
    // and RecordBroker.
    if (broker.process_id != 0) {
      code = CheckEnded(journal_, broker);
      if (code != platform::kErrorSuccess) return code;
    }
    if (CheckEnded(journal_, lease_.processes[kivovpn_handoff::kInstalledService]) !=
        platform::kErrorSuccess) {
      return platform::kErrorBusy;
    }
    const std::optional<std::u16string> command_line =
        kivovpn_handoff::Utf8ToUtf16(installed_.command_line);
    // The lease holds the command line of the time of the hand-off. If the configuration has
    // changed since, this service is not the one that was borrowed.
    if (!command_line || *command_line != lease_.command_line) {
      return platform::kErrorBadConfiguration;
    }
    code = CheckServiceUnchanged();
    if (code != platform::kErrorSuccess) return code;
    platform::ServiceStatus status;
    code = service_->QueryStatus(status);
    if (code != platform::kErrorSuccess) return code;
    if (status.current_state == platform::kServiceStopped && status.process_id == 0) {
      // A restore that died after writing its state is left to whoever starts the service.
      if (lease_.state == LeaseState::kRestoring) return platform::kErrorRetry;
      return RestoreService();
    }
    // What remains is a state such as a pending stop, or a stopped service that still names a
    // process. Neither can be restored yet, so the lease is kept.
    if (status.current_state != platform::kServiceStartPending &&
        status.current_state != platform::kServiceRunning) {
      return platform::kErrorBusy;
    }
  }
  if (!journal_.Remove(lease_.lease_id, &code)) return code;
  lease_ = {};
  return platform::kErrorSuccess;
}

// Finish comes first because it still needs the service handle, the checked binary and the mutex.
// The mutex is closed after the handles, so another launcher cannot begin while this one still
// holds the service.
void ServiceHandoff::Close() {
  Finish();
  broker_.reset();
  old_service_.reset();
  service_.reset();
  manager_.reset();
  installed_ = {};
  mutex_.Close();
  lease_ = {};
}

}  // namespace kivovpn::runtime_launcher
