#include "windows/runner/service/host/broker_pipe_security.h"

#include <optional>

#include "windows/runner/service/host/client_process.h"

namespace kivovpn::host {

bool BuildPipeSecurity(platform::PipeSecurity& security, const platform::ProcessRef& client) {
  const std::optional<platform::CallerToken> token = GetProcessCallerToken(client);
  if (!token) return false;
  security = platform::PipeSecurity::OnlyUser(token->uid());
  return true;
}

}  // namespace kivovpn::host
