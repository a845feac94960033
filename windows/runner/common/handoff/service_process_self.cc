/*
 * Answers what the running process is by opening it through its own pid and reading it with the
 * same ReadProcessIdentity that lease checks use, so that both sides compare like values.
 */
#include "windows/runner/common/handoff/service_process_self.h"

#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn_handoff {

uint32_t CurrentServiceProcess::Identity(ProcessIdentity& identity) {
  uint32_t error = kivovpn::platform::kErrorSuccess;
  const auto self =
      kivovpn::platform::ProcessRef::Open(kivovpn::platform::CurrentProcessId(), error);
  // On failure the caller's identity is left unwritten.
  if (!self) return error;
  return ReadProcessIdentity(*self, identity);
}

std::optional<std::filesystem::path> CurrentServiceProcess::ModulePath() {
  return kivovpn::platform::TryGetModulePath();
}

}  // namespace kivovpn_handoff
