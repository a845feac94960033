#include "windows/runner/service/host/serve_broker_request.h"

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::host {

void ServeBrokerRequest(const BrokerRequestContext& context, bool& shutdown_requested) {
  dispatch::NativeDiagnosticsWriter& diagnostics = context.environment.diagnostics;
  // Request and reply bodies are wiped however the request ends, an exception included.
  platform::SecretBytes request;
  if (broker_pipe::ReadBrokerFrame(context.pipe, context.abort, request, 0, context.timing) !=
      platform::kErrorSuccess) {
    return;
  }
  diagnostics.WriteBrokerStage("request_read");
  diagnostics.WriteBrokerStage("client_authenticated");
  const platform::CallerTokenScope caller(context.token);
  // Written at the request's end under the caller, with one change of identity for them all.
  const native_diagnostics::HeldBrokerStages held_stages(diagnostics);
  const platform::SecretBytes reply = dispatch::DispatchBrokerRequest(
      request, shutdown_requested, context.mode, context.owner, context.environment);
  request.clear();
  if (broker_pipe::WriteBrokerFrame(context.pipe, context.abort, reply, 0, context.timing) ==
          platform::kErrorSuccess &&
      broker_pipe::ReadBrokerAcknowledgement(context.pipe, context.abort, context.timing)) {
    diagnostics.WriteBrokerStage("response_acknowledged");
  }
}

}  // namespace kivovpn::host
