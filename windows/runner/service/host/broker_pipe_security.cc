#include "windows/runner/service/host/broker_pipe_security.h"

#include <optional>

#include "windows/runner/service/host/client_process.h"

namespace kivovpn::host {

bool BuildPipeSecurity(platform::PipeSecurity& security, const platform::ProcessRef& client) {
  const std::optional<platform::CallerToken> token = GetProcessCallerToken(client);
  if (!token) return false;
  security = platform::PipeSecurity::OnlyUser(token->uid());
  // The client's own code holds the kill switch's permit: a client that runs code its starter
  // chose, or that is traced, is refused (and learns so as access denied).
  security.refuse_injected_peers = true;
  return true;
}

}  // namespace kivovpn::host
