/*
 * Runs a portable broker for one client from staging to its end. StartBroker stages the runtime,
 * takes over from the installed service and starts the broker held at its gate.
 * ServePortableBroker then writes the outcome to the pipe, with the broker's handle if there is
 * one, waits for the client's answer and opens the gate. When the broker has ended, the hand-off
 * gives the service back.
 */
#include "windows/runner/update/runtime/serve_portable_broker.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/common/runtime/bootstrap_request.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/update/runtime/gated_broker.h"
#include "windows/runner/update/runtime/launcher_bootstrap.h"
#include "windows/runner/update/runtime/service_handoff.h"

namespace kivovpn::runtime_launcher {
namespace {

// Staging, the hand-off and the gated start: 0 with `broker` set, or the first failure.
uint32_t StartBroker(const LauncherIdentity& identity, const platform::ProcessRef& client,
                     const BrokerServingContext& context, ServiceHandoff& handoff,
                     std::unique_ptr<GatedBroker>& broker) {
  const runtime::StagingContext staging{context.paths, context.clock, context.sleeper,
                                        context.machine};
  std::filesystem::path folder;
  integrity::OpenedFile staged_service;
  uint32_t code = StageVerifiedRuntime(identity, staging, folder, staged_service);
  if (code != platform::kErrorSuccess) return code;
  // Staging can take a while, so the client is looked at again before the installed service is
  // disturbed.
  if (!client.IsAlive()) return platform::kErrorCancelled;
  code = handoff.Begin(identity.launcher, client);
  if (code != platform::kErrorSuccess) return code;
  const std::vector<std::string> environment = BuildBrokerEnvironment(context.paths);
  const std::vector<std::string> argv =
      BrokerCommandLine(staged_service.path(), client.Identity().pid);
  // Started from the open file that was verified, not by looking up its path again.
  broker = GatedBroker::Start(staged_service.file().Handle(), argv, environment, folder, code);
  if (!broker) return code != platform::kErrorSuccess ? code : platform::kErrorAccessDenied;
  // A failure here returns with `broker` already set, so the caller has to end a broker that is
  // still at its gate.
  return handoff.RecordBroker(broker->process());
}

}  // namespace

uint32_t ServePortableBroker(const LauncherIdentity& identity, const platform::ProcessRef& client,
                             platform::PipeConnection& pipe, const BrokerServingContext& context) {
  // The hand-off keeps a reference to the journal, so the journal is declared first and destroyed
  // after it.
  kivovpn_handoff::ProtectedLeaseJournal journal(context.paths, context.clock, context.sleeper);
  const platform::SystemPaths& paths = context.paths;
  ServiceHandoff handoff(
      paths,
      [&paths](platform::ServiceHandle& service, const integrity::OpenedFile& launcher,
               InstalledServiceCheck& check) {
        return CheckInstalledServiceConfig(service, launcher, check, paths);
      },
      journal, context.clock, context.sleeper);
  // Declared after the hand-off so that a broker still held is ended before the service comes
  // back.
  std::unique_ptr<GatedBroker> broker;

  runtime::BootstrapRequest request{.magic = runtime::kBootstrapMagic,
                                    .version = runtime::kBootstrapVersion};
  request.error = StartBroker(identity, client, context, handoff, broker);
  // The client must not be given a broker together with an error. Dropping it here also leaves the
  // pid and the handle out of the request.
  if (request.error != platform::kErrorSuccess && broker) {
    broker->Terminate();
    broker.reset();
  }
  if (broker) {
    request.broker_pid = broker->process().Identity().pid;
    request.broker_handle = runtime::kBrokerHandlePassed;
  }
  // -1 stands for no descriptor to pass, and the request then carries just the error.
  const int passed = broker ? broker->process().Handle().handle : -1;
  uint32_t code = WriteBootstrapRequest(pipe, request, passed, client, context.clock);
  if (code != platform::kErrorSuccess) {
    if (broker) broker->Terminate();
    return code;
  }
  // Past this line StartBroker has succeeded, so `broker` is set and the steps below use it
  // without a test. After a failed start no answer is awaited.
  if (request.error != platform::kErrorSuccess) return request.error;
  code = ReadBootstrapAnswer(pipe, client, context.clock);
  if (code != platform::kErrorSuccess) {
    broker->Terminate();
    return code;
  }
  // The broker stays at its gate until the client has answered, so it does no work for a client
  // that never took it over.
  code = broker->Resume();
  if (code != platform::kErrorSuccess) {
    broker->Terminate();
    return code;
  }
  broker->process().Wait(platform::kInfinite);
  return handoff.Finish();
}

}  // namespace kivovpn::runtime_launcher
