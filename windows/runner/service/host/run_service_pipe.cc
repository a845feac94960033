#include "windows/runner/service/host/run_service_pipe.h"

#include <optional>
#include <string>

#include "windows/runner/common/broker_pipe/broker_pipe.h"
#include "windows/runner/common/handoff/service_process_self.h"
#include "windows/runner/common/handoff/validate_handoff_lease.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/service/dispatch/runtime_idle_state.h"
#include "windows/runner/service/dispatch/runtime_owner.h"
#include "windows/runner/service/handoff/evaluate_service_handoff.h"
#include "windows/runner/service/host/serve_broker_request.h"
#include "windows/runner/service/host/serving_environment.h"
#include "windows/runner/service/host/shutdown_service_runtime.h"

namespace kivovpn::host {
namespace {

using platform::kErrorSuccess;

constexpr auto kAliveCheckedByCaller = platform::ProcessRef::AliveCheck::kByCaller;

// The runtime and the status reports as the hand-off decision sees them.
class ServiceHandoffSide final : public handoff::HandoffRuntime,
                                 public handoff::HandoffStatusReporter {
 public:
  ServiceHandoffSide(const ServiceHost& host, const dispatch::RuntimeOwner& owner)
      : host_(host), owner_(owner) {}

  bool IsOwned() override { return owner_.IsSet(); }
  handoff::HandoffIdleState GetIdleState() override {
    const dispatch::RuntimeIdleState state = dispatch::GetRuntimeIdleState(
        host_.runtime.protection(), host_.runtime.wireguard(), host_.runtime.openvpn());
    return {state.idle, state.known};
  }
  void ReportStopPending(uint32_t wait_hint_ms) override {
    ReportServiceStatus(host_.control, platform::kServiceStopPending, kErrorSuccess, wait_hint_ms);
  }

  bool Granted() {
    // The deadline is set before the event: with none pending there is nothing to take, and the
    // event, if a taken request left it set, is reset where it ended a wait.
    if (host_.control.handoff_deadline.load() == 0) return false;
    const handoff::HandoffSignals signals{*host_.control.handoff_request_event,
                                          host_.control.handoff_deadline,
                                          host_.control.pipe_serving};
    return handoff::EvaluateServiceHandoff(
        signals, *this, *this, host_.clock, [this](uint32_t* code) {
          kivovpn_handoff::CurrentServiceProcess self;
          return kivovpn_handoff::ValidateHandoffLease(host_.paths, host_.clock, host_.sleeper,
                                                       self, code);
        });
  }

 private:
  const ServiceHost& host_;
  const dispatch::RuntimeOwner& owner_;
};

// The connected peer's account, when it is a desktop client the service answers; trusted only
// once the caller has seen the peer alive after its last read of it.
std::optional<platform::CallerToken> IdentifyClient(const platform::PipePeer* peer,
                                                    const std::filesystem::path& client_path,
                                                    integrity::SignatureVerifier& signatures,
                                                    integrity::KeptRegularFile& client_program) {
  if (peer == nullptr || peer->pid == 0 || peer->process == nullptr) return std::nullopt;
  if (!CheckServiceClient(*peer->process, client_path, signatures, client_program,
                          kAliveCheckedByCaller)) {
    return std::nullopt;
  }
  return peer->process->EffectiveAccount(kAliveCheckedByCaller);
}

// Until a stop (false) or a granted hand-off (true).
bool ServeClients(const ServiceHost& host, platform::PipeServer& server,
                  dispatch::RuntimeOwner& owner, const dispatch::DispatchEnvironment& environment) {
  // The client program is checked on every connection; its verdict is kept while it is unchanged.
  integrity::SignatureVerifier signatures(host.paths);
  integrity::KeptRegularFile client_program;
  // Beside this program, whose path stays what it was while it runs.
  const std::optional<std::filesystem::path> client_path =
      platform::SiblingPath(runtime::kClientProgramName);
  ServiceHandoffSide handoff_side(host, owner);
  const platform::WaitHandle stop = host.control.stop_event->Handle();
  const platform::WaitHandle handoff_request = host.control.handoff_request_event->Handle();
  const broker_pipe::PipeTiming timing{host.clock, host.pipe_timeout_ms};
  // Each client is seen alive once, after everything read of it below.
  server.SetPeerAliveCheck(kAliveCheckedByCaller);
  for (;;) {
    if (host.control.stop_event->IsSet()) return false;
    if (handoff_side.Granted()) return true;
    if (broker_pipe::ConnectPipeClient(server, stop, handoff_request) != kErrorSuccess) {
      host.control.handoff_request_event->Reset();
      continue;
    }
    if (handoff_side.Granted()) {
      server.Disconnect();
      return true;
    }
    if (const std::optional<platform::CallerToken> token =
            client_path ? IdentifyClient(server.Peer(), *client_path, signatures, client_program)
                        : std::nullopt) {
      const platform::ProcessRef& client = *server.Peer()->process;
      // The owner's verified client, and it alone, holds the client's permit; while nobody owns
      // the runtime the client that may claim it is moved in, replacing any earlier one.
      if (!owner.IsOwnedByAnother(platform::AccountTextOfUid(token->uid()))) {
        host.runtime.AdmitClientProcess(client, kAliveCheckedByCaller);
      }
      // Alive after every read of it since it was taken: its pid named it all along, so all that
      // was read (its start time too) is the client's.
      if (!client.IsAlive()) {
        server.Disconnect();
        continue;
      }
      bool shutdown_requested = false;  // only a broker ends on request
      ServeBrokerRequest({server, stop, *token, dispatch::ServingMode::kService, owner, environment,
                          timing},
                         shutdown_requested);
    }
    server.Disconnect();
  }
}

}  // namespace

bool CheckServiceClient(const platform::ProcessRef& client,
                        const std::filesystem::path& client_path,
                        integrity::SignatureVerifier& signatures,
                        integrity::KeptRegularFile& client_program,
                        platform::ProcessRef::AliveCheck check) {
  const std::optional<platform::ProcessRef::Image> image = client.RunningImage(check);
  if (!image || image->path != client_path) return false;
  const integrity::OpenedFile* file =
      client_program.OpenRunning(client_path, image->device, image->inode);
  return file != nullptr &&
         signatures.Verify(*file, client_program.status()) == kErrorSuccess;
}

uint32_t RunServicePipe(const ServiceHost& host) {
  // Root and the machine's login users may open the service's pipe, no system account; each
  // connection proves itself afterwards. A process that runs code its starter chose, or that is
  // traced, is refused as it connects: it is not the signed client alone, whatever it runs.
  platform::PipeSecurity security = platform::PipeSecurity::LoginUsers();
  security.refuse_injected_peers = true;

  dispatch::RuntimeOwner owner;
  std::string recovered_owner;
  if (!host.runtime.RecoverPersisted(recovered_owner)) return platform::kErrorBusy;
  if (!recovered_owner.empty()) {
    if (owner.IsOwnedByAnother(recovered_owner)) return platform::kErrorBusy;
    owner.Set(recovered_owner);
  }
  if (!host.runtime.BringRuntimeIdle()) return platform::kErrorBusy;
  if (!host.runtime.CleanupStaleDnsPolicy()) return platform::kErrorInvalidData;

  ServingEnvironment serving(host.paths, host.runtime,
                             native_diagnostics::CallerPolicy::kCallerRequired);
  broker_pipe::BrokerPipe pipe(host.paths, host.clock);
  uint32_t code = kErrorSuccess;
  bool handed_over = false;
  if (broker_pipe::CreateBrokerPipe(pipe, broker_pipe::kBrokerPipeBufferSize, security)) {
    host.control.pipe_serving.store(true);
    ReportServiceStatus(host.control, platform::kServiceRunning, kErrorSuccess, 0);
    handed_over = ServeClients(host, *pipe.server(), owner, serving.environment());
  } else {
    code = platform::GetLastError();
  }

  host.control.pipe_serving.store(false);
  pipe.Close();
  // A granted hand-off found the runtime idle already; nothing more is torn down.
  if (!handed_over) {
    ShutdownServiceRuntime(host.runtime, serving.diagnostics(), host.sleeper, [&host] {
      ReportServiceStatus(host.control, platform::kServiceStopPending, kErrorSuccess,
                          kServiceShutdownWaitHintMs);
    });
  }
  host.runtime.StopSnapshotService();
  return code;
}

}  // namespace kivovpn::host
