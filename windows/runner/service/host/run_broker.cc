#include "windows/runner/service/host/run_broker.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_pipe.h"
#include "windows/runner/common/runtime/broker_client_verification.h"
#include "windows/runner/common/runtime_lock/maintenance_flag.h"
#include "windows/runner/common/runtime_lock/runtime_lock.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/service/dispatch/dispatch_broker_request.h"
#include "windows/runner/service/dispatch/runtime_owner.h"
#include "windows/runner/service/host/broker_pipe_security.h"
#include "windows/runner/service/host/client_process.h"
#include "windows/runner/service/host/serve_broker_request.h"
#include "windows/runner/service/host/serving_environment.h"
#include "windows/runner/service/host/shutdown_service_runtime.h"
#include "windows/runner/service/identity/process_mode.h"

namespace kivovpn::host {
namespace {

using platform::kErrorSuccess;

// The client program and its process leave the protections' permits however the run ends.
class ClientApplicationScope {
 public:
  explicit ClientApplicationScope(ServingRuntime& runtime) : runtime_(runtime) {}
  ClientApplicationScope(const ClientApplicationScope&) = delete;
  ClientApplicationScope& operator=(const ClientApplicationScope&) = delete;
  ~ClientApplicationScope() {
    runtime_.ReleaseClientProcess();
    runtime_.ClearClientApplication();
  }

 private:
  ServingRuntime& runtime_;
};

// The one client, as the broker verified it and as each connection must prove to be.
struct VerifiedClient {
  const platform::ProcessRef& process;
  const platform::CallerToken& token;
};

// The peer is the client only when the kernel's handle of it names the same process (pid and
// start time), so neither another process of the user nor a later one with a reused pid passes.
bool IsTheClient(const platform::PipePeer* peer, const VerifiedClient& client) {
  return peer != nullptr && peer->process != nullptr &&
         peer->pid == client.process.Identity().pid &&
         peer->process->Identity() == client.process.Identity() && peer->uid == client.token.uid();
}

struct ServingContext {
  platform::PipeServer& server;
  const VerifiedClient& client;
  dispatch::RuntimeOwner& owner;
  const dispatch::DispatchEnvironment& environment;
  const broker_pipe::PipeTiming& timing;
};

// Until the client ends or its broker.shutdown has been answered.
void ServeClient(const ServingContext& context) {
  bool shutdown_requested = false;
  while (!shutdown_requested) {
    if (!context.client.process.IsAlive()) return;
    if (broker_pipe::ConnectPipeClient(context.server, context.client.process.Handle(), {}) !=
        kErrorSuccess) {
      continue;
    }
    context.environment.diagnostics.WriteBrokerStage("client_connected");
    if (IsTheClient(context.server.Peer(), context.client)) {
      const BrokerRequestContext request{context.server, context.client.process.Handle(),
                                         context.client.token,
                                         dispatch::ServingMode::kBroker, context.owner,
                                         context.environment, context.timing};
      ServeBrokerRequest(request, shutdown_requested);
    }
    context.server.Disconnect();
  }
}

}  // namespace

uint32_t RunBroker(uint32_t client_pid, bool portable, const BrokerHost& host) {
  if (!platform::IsProcessElevated()) return kBrokerExitRefused;
  service::SetProcessMode(service::ProcessMode::kBroker);

  // Declared first so that it is released last, after everything else of the run is gone.
  runtime_lock::RuntimeLock lock(host.paths);
  if (!runtime_lock::AcquireRuntimeLock(lock)) return kBrokerExitRefused;
  if (runtime_lock::IsMaintenanceInProgress(host.paths)) return kBrokerExitMaintenance;

  runtime::BrokerClientVerification held;
  const ClientApplicationScope client_application(host.runtime);
  uint32_t error = kErrorSuccess;
  const std::unique_ptr<platform::ProcessRef> process = platform::ProcessRef::Open(client_pid, error);
  if (!process) return kBrokerExitRefused;
  std::filesystem::path portable_client;
  const bool verified =
      portable ? runtime::VerifyPortableBrokerClient(*process, host.paths, held, portable_client) &&
                     host.runtime.SetClientApplication(portable_client)
               : runtime::VerifyPrivilegedBrokerClient(*process, host.paths, held);
  if (!verified) return kBrokerExitRefused;
  const std::optional<platform::CallerToken> token = GetProcessCallerToken(*process);
  if (!token) return kBrokerExitRefused;
  // Moved as root, before the run takes the client's file-system account. A client that cannot
  // be moved is served without a permit of its own: the kill switch then holds it too.
  host.runtime.AdmitClientProcess(*process, platform::ProcessRef::AliveCheck::kAfterEachRead);
  // The client's files (diagnostics, secure store) are its own for the whole run.
  const platform::CallerTokenScope run_caller(*token);

  dispatch::RuntimeOwner owner;
  std::string recovered_owner;
  if (!host.runtime.RecoverPersisted(recovered_owner)) return kBrokerExitRefused;
  if (!recovered_owner.empty()) {
    if (owner.IsOwnedByAnother(recovered_owner)) return kBrokerExitRefused;
    owner.Set(recovered_owner);
  }
  if (!host.runtime.BringRuntimeIdle() || !host.runtime.CleanupStaleDnsPolicy()) {
    return kBrokerExitRefused;
  }
  platform::PipeSecurity security;
  if (!BuildPipeSecurity(security, *process)) return kBrokerExitRefused;

  ServingEnvironment serving(host.paths, host.runtime,
                             native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  serving.diagnostics().WriteBrokerStage("broker_ready");

  broker_pipe::BrokerPipe pipe(host.paths, host.clock);
  const bool created = broker_pipe::CreateBrokerPipe(pipe, broker_pipe::kBrokerPipeBufferSize,
                                                     security);
  if (created) {
    const VerifiedClient client{*process, *token};
    const broker_pipe::PipeTiming timing{host.clock, host.pipe_timeout_ms};
    ServeClient({*pipe.server(), client, owner, serving.environment(), timing});
  }
  pipe.Close();
  ShutdownServiceRuntime(host.runtime, serving.diagnostics(), host.sleeper);
  host.runtime.StopSnapshotService();
  return created ? kBrokerExitServed : kBrokerExitRefused;
}

}  // namespace kivovpn::host
