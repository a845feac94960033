#include "windows/runner/common/handoff/validate_handoff_lease.h"

#include <optional>
#include <string>

#include "windows/runner/common/handoff/lease_journal.h"
#include "windows/runner/common/handoff/lease_result.h"
#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/common/handoff/utf16_text.h"
#include "windows/runner/common/integrity/file_identity.h"
#include "windows/runner/common/integrity/opened_file.h"

namespace kivovpn_handoff {
namespace {

namespace platform = kivovpn::platform;

// Opens the store and reads the lease under the lock; the lock and the folders go on return.
bool ReadLeaseLocked(const platform::SystemPaths& paths, const platform::Clock& clock,
                     platform::Sleeper& sleeper, PortableServiceLease& lease, uint32_t* code) {
  LeaseJournal journal(paths, clock, sleeper);
  uint32_t error = platform::kErrorSuccess;
  if (!journal.Open(/*create=*/false, &error)) {
    const bool no_root =
        error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
    return LeaseFail(code, no_root ? platform::kErrorInvalidState : error);
  }
  LeaseLock lock;
  return journal.Lock(lock, code) && journal.Read(lease, code);
}

// The command line the service manager holds for this program: quoted path, space, switch.
std::optional<std::u16string> ExpectedCommandLine(const std::filesystem::path& program) {
  return Utf8ToUtf16("\"" + program.string() + "\" " + std::string(kInstalledServiceSwitch));
}

bool IsThisServiceProgram(ServiceProcessSelf& self, const PortableServiceLease& lease) {
  const std::optional<std::filesystem::path> program = self.ModulePath();
  if (!program) return false;
  const std::optional<std::u16string> expected = ExpectedCommandLine(*program);
  if (!expected || *expected != lease.command_line) return false;
  kivovpn::integrity::OpenedFile executable;
  if (!kivovpn::integrity::OpenRegularFile(executable, *program, /*lock_folders=*/false)) {
    return false;
  }
  const std::optional<kivovpn::integrity::FileIdentity> identity =
      kivovpn::integrity::GetFileIdentity(executable.file());
  return identity && *identity == lease.service_file;
}

}  // namespace

bool ValidateHandoffLease(const platform::SystemPaths& paths, const platform::Clock& clock,
                          platform::Sleeper& sleeper, ServiceProcessSelf& self, uint32_t* code) {
  PortableServiceLease lease;
  if (!ReadLeaseLocked(paths, clock, sleeper, lease, code)) return false;
  if (!lease.present || lease.state != LeaseState::kRequested) {
    return LeaseFail(code, platform::kErrorInvalidState);
  }

  ProcessIdentity own;
  if (self.Identity(own) != platform::kErrorSuccess || own.creation_time == 0 ||
      own != lease.processes[kInstalledService]) {
    return LeaseFail(code, platform::kErrorBusy);
  }
  // The launcher and the desktop client must both still run.
  for (const LeaseProcess who : {kLauncher, kDesktopClient}) {
    if (CheckLeaseProcess(lease.processes[who], nullptr) != ProcessCheck::kRunning) {
      return LeaseFail(code, platform::kErrorBusy);
    }
  }
  if (!IsThisServiceProgram(self, lease)) return LeaseFail(code, platform::kErrorBadConfiguration);

  // The process checks ran without the lock: write only when the lease read first is still the
  // current one, and only under the lock of that second read.
  PortableServiceLease released = lease;
  released.state = LeaseState::kReleased;
  LeaseJournal journal(paths, clock, sleeper);
  uint32_t error = platform::kErrorSuccess;
  if (!journal.Open(/*create=*/false, &error)) {
    const bool no_root =
        error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
    return LeaseFail(code, no_root ? platform::kErrorInvalidState : error);
  }
  LeaseLock lock;
  if (!journal.Lock(lock, code)) return false;
  PortableServiceLease current;
  if (!journal.Read(current, code)) return false;
  if (!current.present || current.lease_id != lease.lease_id ||
      current.state != LeaseState::kRequested) {
    return LeaseFail(code, platform::kErrorInvalidState);
  }
  return LeaseJournal::Write(journal.root(), released, code);
}

}  // namespace kivovpn_handoff
