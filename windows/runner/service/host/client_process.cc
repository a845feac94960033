/*
 * Passes on the held process's effective account, or its empty result, unchanged.
 */
#include "windows/runner/service/host/client_process.h"

namespace kivovpn::host {

std::optional<platform::CallerToken> GetProcessCallerToken(const platform::ProcessRef& process) {
  return process.EffectiveAccount();
}

}  // namespace kivovpn::host
