#include "windows/runner/client/host/process_shield.h"

#include <string>

#include "windows/runner/platform/ipc/process_injection.h"

namespace kivovpn::client {

void ShieldClientProcess() {
  // Nothing to do about a failure: the service still refuses a process that is traced.
  platform::ForbidTracingBySameAccount();
  for (std::string_view name : kQtCodePathVariables) {
    platform::RemoveEnvironmentVariable(std::string(name));
  }
}

}  // namespace kivovpn::client
