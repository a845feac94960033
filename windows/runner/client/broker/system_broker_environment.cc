/*
 * Connects the client to a broker process and starts one elevated when asked. Both pipe openers
 * share one path: read the published endpoint record, match its process id, connect, then check
 * the process at the other end before the pipe is handed out. The elevated starts of the service
 * program check it and its folder first, then pass the launcher's result through Held. Failures
 * come back as null or empty, with a code in `error`. The clock, sleeper and launcher are held by
 * reference, so they must outlive the object.
 */
#include "windows/runner/client/broker/system_broker_environment.h"

#include <optional>
#include <utility>

#include "windows/runner/client/broker/broker_service_query.h"
#include "windows/runner/client/broker/held_broker_process.h"
#include "windows/runner/client/broker/portable_bootstrap.h"
#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/runtime/file_signature.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime/sibling_programs.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::client::broker {
namespace {

// Empty when no sibling path can be formed, so callers test it before dereferencing. They report
// that case differently: TrustedServiceProgram gives kErrorFileNotFound, the signature gate in
// InstallServiceElevated kErrorAccessDenied.
std::optional<std::filesystem::path> ServiceProgram() {
  return platform::SiblingPath(runtime::kServiceProgramName);
}

}  // namespace

InstallationModeResult MachineInstallationMode() {
  // Detection runs in its own statement and the last error is read straight after it, before
  // another call can replace the reason. For every mode but kUnavailable the last error is
  // ignored, as it may be left over from earlier work.
  const InstallationMode mode = DetectInstallationMode();
  return {mode, mode == InstallationMode::kUnavailable ? platform::GetLastError()
                                                       : platform::kErrorSuccess};
}

// `paths` is copied into paths_ and diagnostics_ and moved only into signatures_. Members are
// initialised in declaration order, so signatures_ must stay declared after the other two, or they
// would copy from a moved-from value.
SystemBrokerEnvironment::SystemBrokerEnvironment(platform::SystemPaths paths,
                                                 const platform::Clock& clock,
                                                 platform::Sleeper& sleeper,
                                                 platform::ElevatedLauncher& launcher,
                                                 InstallationModeSource installation_mode,
                                                 std::function<bool()> system_supported)
    : paths_(paths),
      clock_(clock),
      sleeper_(sleeper),
      launcher_(launcher),
      installation_mode_(std::move(installation_mode)),
      system_supported_(std::move(system_supported)),
      diagnostics_(paths, native_diagnostics::SystemUtcClock(),
                   native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller),
      signatures_(std::move(paths)) {}

// True means the abort handle was signalled, so the caller should stop. A full wait gives false,
// and so does any result other than a signal. With no valid handle there is nothing to watch, and
// the whole time is slept through.
bool SystemBrokerEnvironment::Pause(platform::WaitHandle abort, uint64_t ms) {
  if (!abort.IsValid()) {
    sleeper_.SleepMs(ms);
    return false;
  }
  const platform::WaitHandle handles[] = {abort};
  return platform::WaitForAny(handles, ms).kind == platform::WaitResult::Kind::kSignaled;
}

BrokerServiceState SystemBrokerEnvironment::QueryBrokerService(uint32_t& error) {
  // The namespace qualifier is needed: the bare name would find this one-argument member instead
  // of the free function.
  return broker::QueryBrokerService(paths_, clock_, error);
}

std::unique_ptr<platform::PipeConnection> SystemBrokerEnvironment::OpenPublishedPipe(
    uint32_t server_pid, std::unique_ptr<platform::ProcessRef>& server, PipeServerEnd& end,
    uint32_t& error) {
  const std::optional<broker_pipe::BrokerEndpointRecord> record =
      broker_pipe::ReadBrokerEndpoint(paths_, error);
  if (!record) return nullptr;
  // Refused before any connection is made: if the caller expects process 812 and the record names
  // 900, the result is kErrorFileNotFound. Zero is refused as well, so an unknown process id can't
  // match a record that holds zero.
  if (server_pid == 0 || record->process_id != server_pid) {
    error = platform::kErrorFileNotFound;
    return nullptr;
  }
  // The time limit is a point on the clock, not a duration: at 5000 ms the open may last until
  // 6000.
  std::unique_ptr<platform::PipeConnection> pipe =
      platform::PipeClient::Open(paths_, broker_pipe::FormatBrokerPipeName(*record),
                                 clock_.NowMs() + kPipeOpenTimeoutMs, clock_, error);
  if (!pipe) return nullptr;
  // `end.process` only borrows from `server`, so the caller must keep `server` alive until its
  // check of `end` is done.
  server = pipe->PeerProcess(end.pid);
  end.process = server.get();
  end.uid = pipe->PeerUserId();
  end.folder = paths_.PipeFolder();
  return pipe;
}

std::unique_ptr<platform::PipeEnd> SystemBrokerEnvironment::OpenServicePipe(uint32_t service_pid,
                                                                            uint32_t& error) {
  std::unique_ptr<platform::ProcessRef> server;
  PipeServerEnd end;
  std::unique_ptr<platform::PipeConnection> pipe =
      OpenPublishedPipe(service_pid, server, end, error);
  if (!pipe) return nullptr;
  const std::optional<std::filesystem::path> service_image = ServiceProgram();
  // The registration lookup has its own code, which keeps it from overwriting `error`.
  uint32_t registration_error = platform::kErrorSuccess;
  const std::filesystem::path registered =
      RegisteredServiceProgram(paths_, clock_, registration_error);
  // The missing-path test comes first because the check dereferences `service_image`. On refusal
  // the local pipe is destroyed on return, so no caller can send anything over it.
  if (!service_image ||
      !CheckServiceServer(end, service_pid, *service_image, registered, signatures_).Trusted()) {
    error = platform::kErrorAccessDenied;
    return nullptr;
  }
  error = platform::kErrorSuccess;
  return pipe;
}

std::unique_ptr<platform::PipeEnd> SystemBrokerEnvironment::OpenStartedBrokerPipe(
    const BrokerProcess& broker, const std::filesystem::path& expected_image, uint32_t& error) {
  std::unique_ptr<platform::ProcessRef> server;
  PipeServerEnd end;
  std::unique_ptr<platform::PipeConnection> pipe =
      OpenPublishedPipe(broker.Pid(), server, end, error);
  if (!pipe) return nullptr;
  // The end of the broker is tested after connecting, since the system may give the process id of
  // an ended process to another one. A matching id alone would then prove nothing.
  if (broker.HasEnded() ||
      !CheckStartedBrokerServer(end, broker.Pid(), expected_image, paths_, signatures_).Trusted()) {
    error = platform::kErrorAccessDenied;
    return nullptr;
  }
  error = platform::kErrorSuccess;
  return pipe;
}

bool SystemBrokerEnvironment::IsUnsignedBuild() {
  return runtime::BothProgramsUnsigned(paths_);
}

std::optional<std::filesystem::path> SystemBrokerEnvironment::TrustedServiceProgram(
    bool& installation_refused, uint32_t& error) {
  const std::optional<std::filesystem::path> program = ServiceProgram();
  if (!program) {
    error = platform::kErrorFileNotFound;
    return std::nullopt;
  }
  runtime::InstallDirectoryCheck check;
  if (!runtime::CheckInstallDirectory(check, *program, /*require_service=*/true,
                                      /*require_client=*/true)) {
    // Set only here and never cleared, so the caller must start it as false. It tells a refused
    // folder apart from the other failures, which leave it untouched.
    installation_refused = true;
    error = platform::kErrorBadConfiguration;
    return std::nullopt;
  }
  return program;
}

// Folder check first, then the build check, so a bad folder is reported as kErrorBadConfiguration
// even for a signed build.
std::unique_ptr<BrokerProcess> SystemBrokerEnvironment::StartPrivilegedBroker(
    platform::WaitHandle shutdown, bool& installation_refused, uint32_t& error) {
  const std::optional<std::filesystem::path> program =
      TrustedServiceProgram(installation_refused, error);
  if (!program) return nullptr;
  // Elevating a signed program this way would skip the installed service's checks.
  if (!IsUnsignedBuild()) {
    error = platform::kErrorAccessDenied;
    return nullptr;
  }
  // The second argument is this client's process id in decimal, for example "4312".
  const std::string arguments[] = {std::string(kPrivilegedBrokerSwitch),
                                   std::to_string(platform::CurrentProcessId())};
  return Held(launcher_.Launch(*program, arguments, shutdown, error));
}

std::unique_ptr<BrokerProcess> SystemBrokerEnvironment::InstallServiceElevated(
    platform::WaitHandle shutdown, bool& installation_refused, uint32_t& error) {
  const std::optional<std::filesystem::path> program = ServiceProgram();
  // Short-circuit order matters: the path is dereferenced only once it is known to exist. Both the
  // client's own signature and the program's must verify before the folder is looked at, so a
  // signature failure never sets `installation_refused`.
  if (!program || !runtime::VerifyOwnSignature(paths_) ||
      runtime::VerifyFileSignature(*program, paths_) != platform::kErrorSuccess) {
    error = platform::kErrorAccessDenied;
    return nullptr;
  }
  // Only the verdict is used here; the path launched below is the one whose signature was verified
  // above.
  if (!TrustedServiceProgram(installation_refused, error)) return nullptr;
  const std::string arguments[] = {std::string(kInstallServiceSwitch)};
  return Held(launcher_.Launch(*program, arguments, shutdown, error));
}

std::unique_ptr<BrokerProcess> SystemBrokerEnvironment::BootstrapPortableRuntime(
    platform::WaitHandle shutdown, std::filesystem::path& expected_image, uint32_t& error) {
  const BootstrapEnvironment bootstrap{paths_, clock_, launcher_, platform::TryGetModulePath,
                                       system_supported_};
  // The `client::` qualifier reaches the free function, as the bare name would find this member.
  std::unique_ptr<BrokerProcess> broker =
      Held(client::BootstrapPortableRuntime(bootstrap, shutdown, &expected_image));
  // The free function leaves its reason in the thread's last error, so it is carried over to
  // `error` here. On success `error` keeps whatever the caller had in it.
  if (!broker) error = platform::GetLastError();
  return broker;
}

void SystemBrokerEnvironment::AppendNativeLogLine(std::string_view area, std::string_view event,
                                                  std::string_view code) {
  diagnostics_.AppendNativeLogLine(area, event, code);
}

// Asks for a write without appending, as this file is for the latest error and not a running log.
void SystemBrokerEnvironment::WriteNativeLastError(std::string_view text) {
  diagnostics_.WriteNativeFile(native_diagnostics::kNativeLastErrorFile, text, /*append=*/false);
}

}  // namespace kivovpn::client::broker
