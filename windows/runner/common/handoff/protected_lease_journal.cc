#include "windows/runner/common/handoff/protected_lease_journal.h"

#include "windows/runner/common/handoff/lease_result.h"
#include "windows/runner/platform/ipc/process_session.h"

namespace kivovpn_handoff {
namespace {

namespace platform = kivovpn::platform;

ProcessCheck Answer(ProcessCheck answer, uint32_t* code, uint32_t error) {
  if (error == platform::kErrorSuccess) {
    LeaseSucceed(code);
  } else {
    LeaseFail(code, error);
  }
  return answer;
}

}  // namespace

uint32_t ReadProcessIdentity(const platform::ProcessRef& process, ProcessIdentity& identity) {
  uint32_t session = 0;
  const uint32_t error = platform::GetProcessSessionId(process.Identity().pid, session);
  if (error != platform::kErrorSuccess) return error;
  identity = ProcessIdentity{.process_id = process.Identity().pid,
                             .session_id = session,
                             .creation_time = process.Identity().start_time};
  return platform::kErrorSuccess;
}

ProcessCheck ProtectedLeaseJournal::CheckProcess(const ProcessIdentity& identity, uint32_t* code) {
  if (identity.process_id == 0 || identity.creation_time == 0) {
    return Answer(ProcessCheck::kError, code, platform::kErrorInvalidData);
  }
  uint32_t error = platform::kErrorSuccess;
  const auto process = platform::ProcessRef::Open(identity.process_id, error);
  if (!process) {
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
  if (current.creation_time == 0) {
    return Answer(ProcessCheck::kError, code, platform::kErrorInvalidData);
  }
  if (current.session_id != identity.session_id ||
      current.creation_time != identity.creation_time) {
    return Answer(ProcessCheck::kEnded, code, 0);
  }
  // Tested after the session was read, so every value read belongs to the held, running process.
  return Answer(process->IsAlive() ? ProcessCheck::kRunning : ProcessCheck::kEnded, code, 0);
}

}  // namespace kivovpn_handoff
