/*
 * Keeps the stored lease consistent by doing each load, update and removal as one step under the
 * store's lock: open the existing root, take the lock, read the lease, then decide. A missing root
 * counts as "no lease", which is success for a load or a removal and an invalid state for an
 * update. The second half captures the identities that go into a lease and later compares a
 * recorded process with the one now running under its pid. Each call builds its own journal and
 * lock, so nothing but the paths, clock and sleeper is shared between calls.
 */
#include "windows/runner/common/handoff/protected_lease_journal.h"

#include <utility>

#include "windows/runner/common/handoff/lease_journal.h"
#include "windows/runner/common/handoff/lease_result.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/ipc/process_session.h"

namespace kivovpn_handoff {
namespace {

namespace platform = kivovpn::platform;

// Pairs a three-way answer with the out code. On success the thread's last error is left as it
// was, since LeaseSucceed writes just the out code.
ProcessCheck Answer(ProcessCheck answer, uint32_t* code, uint32_t error) {
  if (error == platform::kErrorSuccess) {
    LeaseSucceed(code);
  } else {
    LeaseFail(code, error);
  }
  return answer;
}

bool IsMissingFolder(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

// Holds the existing runtime root, takes the store's lock and reads the stored lease, leaving the
// lock held in `lock`. `no_root` tells a missing runtime root (or Program Files) from a failure.
bool OpenLockedStore(LeaseJournal& journal, LeaseLock& lock, PortableServiceLease& stored,
                     bool& no_root, uint32_t* code) {
  no_root = false;
  uint32_t error = platform::kErrorSuccess;
  // The error goes to a local first, so that it can be classified even when the caller passed no
  // out code.
  if (!journal.Open(/*create=*/false, &error)) {
    no_root = IsMissingFolder(error);
    return LeaseFail(code, error);
  }
  // The order matters: the read happens only once the lock is held, and the lock stays held for
  // the caller's own write or removal.
  return journal.Lock(lock, code) && journal.Read(stored, code);
}

}  // namespace

ProtectedLeaseJournal::ProtectedLeaseJournal(platform::SystemPaths paths,
                                             const platform::Clock& clock,
                                             platform::Sleeper& sleeper)
    : paths_(std::move(paths)), clock_(clock), sleeper_(sleeper) {}

// The result is cleared before the store is opened, so a failure leaves an empty lease with
// present false. True with present false means that there is no lease.
bool ProtectedLeaseJournal::Load(PortableServiceLease* lease, uint32_t* code) {
  if (lease == nullptr) return LeaseFail(code, platform::kErrorInvalidParameter);
  *lease = PortableServiceLease{};
  LeaseJournal journal(paths_, clock_, sleeper_);
  LeaseLock lock;
  PortableServiceLease stored;
  bool no_root = false;
  if (!OpenLockedStore(journal, lock, stored, no_root, code)) {
    // OpenLockedStore has already put the open error in the out code; LeaseSucceed replaces it
    // with success.
    return no_root ? LeaseSucceed(code) : false;
  }
  *lease = std::move(stored);
  return LeaseSucceed(code);
}

// Does not use OpenLockedStore, which would refuse a runtime root that does not exist yet.
bool ProtectedLeaseJournal::Create(const PortableServiceLease& lease, uint32_t* code) {
  return CreatePortableServiceLease(paths_, clock_, sleeper_, lease, code);
}

// Works as a compare-and-swap. With kRequested stored and expected, a lease in kReleased is
// written; repeating the same call then finds kReleased stored and fails with kErrorInvalidState.
// The lock spans the comparison and the write, so another holder of the lock cannot change the
// lease in between.
bool ProtectedLeaseJournal::Update(const PortableServiceLease& lease, LeaseState expected,
                                   uint32_t* code) {
  LeaseJournal journal(paths_, clock_, sleeper_);
  LeaseLock lock;
  PortableServiceLease stored;
  bool no_root = false;
  if (!OpenLockedStore(journal, lock, stored, no_root, code)) {
    return no_root ? LeaseFail(code, platform::kErrorInvalidState) : false;
  }
  if (!stored.present || stored.lease_id != lease.lease_id || stored.state != expected) {
    return LeaseFail(code, platform::kErrorInvalidState);
  }
  return LeaseJournal::Write(journal.root(), lease, code);
}

// Can be repeated: a missing root or a missing lease already is the wanted result. A lease with
// another id belongs to a different hand-off and is kept.
bool ProtectedLeaseJournal::Remove(std::string_view lease_id, uint32_t* code) {
  LeaseJournal journal(paths_, clock_, sleeper_);
  LeaseLock lock;
  PortableServiceLease stored;
  bool no_root = false;
  if (!OpenLockedStore(journal, lock, stored, no_root, code)) {
    return no_root ? LeaseSucceed(code) : false;
  }
  if (!stored.present) return LeaseSucceed(code);
  if (stored.lease_id != lease_id) return LeaseFail(code, platform::kErrorInvalidState);
  const uint32_t error = platform::FileReplace().Remove(journal.root() / kLeaseFileName);
  return error == platform::kErrorSuccess ? LeaseSucceed(code) : LeaseFail(code, error);
}

bool ProtectedLeaseJournal::CaptureProcess(const platform::ProcessRef& process,
                                           ProcessIdentity& identity, uint32_t* code) {
  ProcessIdentity captured;
  const uint32_t error = ReadProcessIdentity(process, captured);
  if (error != platform::kErrorSuccess) return LeaseFail(code, error);
  // A zero here would make a lease that IsValidLeaseRecord refuses and CheckLeaseProcess cannot
  // compare. The caller's identity is not written on failure.
  if (captured.process_id == 0 || captured.creation_time == 0) {
    return LeaseFail(code, platform::kErrorInvalidData);
  }
  identity = captured;
  return LeaseSucceed(code);
}

bool ProtectedLeaseJournal::CaptureFileIdentity(const platform::HeldFile& file,
                                                kivovpn::integrity::FileIdentity& identity,
                                                uint32_t* code) {
  const auto captured = kivovpn::integrity::GetFileIdentity(file);
  if (!captured) {
    // Read at once, before another call can change it. If it holds success, kErrorInvalidHandle
    // stands in, so that a failure is not reported with a success code.
    const uint32_t error = platform::GetLastError();
    return LeaseFail(code,
                     error != platform::kErrorSuccess ? error : platform::kErrorInvalidHandle);
  }
  identity = *captured;
  return LeaseSucceed(code);
}

// The pid and start time come from the held reference, but the session is looked up by pid. A
// caller that needs the three to belong together has to test IsAlive afterwards, as
// CheckLeaseProcess does.
uint32_t ReadProcessIdentity(const platform::ProcessRef& process, ProcessIdentity& identity) {
  uint32_t session = 0;
  const uint32_t error = platform::GetProcessSessionId(process.Identity().pid, session);
  if (error != platform::kErrorSuccess) return error;
  identity = ProcessIdentity{.process_id = process.Identity().pid,
                             .session_id = session,
                             .creation_time = process.Identity().start_time};
  return platform::kErrorSuccess;
}

// Keeps "has ended" apart from "could not tell": kEnded comes with a success code, kError with the
// reason.
ProcessCheck CheckLeaseProcess(const ProcessIdentity& identity, uint32_t* code) {
  if (identity.process_id == 0 || identity.creation_time == 0) {
    return Answer(ProcessCheck::kError, code, platform::kErrorInvalidData);
  }
  uint32_t error = platform::kErrorSuccess;
  const auto process = platform::ProcessRef::Open(identity.process_id, error);
  if (!process) {
    // An invalid parameter from opening a pid is taken to mean that no such process exists; other
    // errors, such as denied access, prove nothing about it.
    return error == platform::kErrorInvalidParameter ? Answer(ProcessCheck::kEnded, code, 0)
                                                     : Answer(ProcessCheck::kError, code, error);
  }
  ProcessIdentity current;
  error = ReadProcessIdentity(*process, current);
  if (error != platform::kErrorSuccess) {
    // The session is read by pid: a process that ended meanwhile is simply gone.
    return process->IsAlive() ? Answer(ProcessCheck::kError, code, error)
                              : Answer(ProcessCheck::kEnded, code, 0);
  }
  // Compared as it is, a zero would differ from the recorded time and pass for an ended process.
  if (current.creation_time == 0) {
    return Answer(ProcessCheck::kError, code, platform::kErrorInvalidData);
  }
  // Pids are reused. If the lease names pid 100 started at 5000 and pid 100 now started at 9000,
  // the recorded process is gone although the pid is in use.
  if (current.session_id != identity.session_id ||
      current.creation_time != identity.creation_time) {
    return Answer(ProcessCheck::kEnded, code, 0);
  }
  // Tested after the session was read, so every value read belongs to the held, running process.
  return Answer(process->IsAlive() ? ProcessCheck::kRunning : ProcessCheck::kEnded, code, 0);
}

}  // namespace kivovpn_handoff
