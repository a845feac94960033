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
  const bool answered =
      broker_pipe::WriteBrokerFrame(context.pipe, context.abort, reply, 0, context.timing) ==
      platform::kErrorSuccess;
  // A client that has its reply may open the pipe again as soon as it has acknowledged it (not
  // once the broker is ending).
  if (answered && !shutdown_requested) context.pipe.AdmitNext();
  const bool acknowledged =
      answered &&
      broker_pipe::ReadBrokerAcknowledgement(context.pipe, context.abort, context.timing);
  context.pipe.Disconnect();
  if (acknowledged) diagnostics.WriteBrokerStage("response_acknowledged");
}

}  // namespace kivovpn::host
