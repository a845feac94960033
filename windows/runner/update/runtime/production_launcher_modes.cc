/*
 * Carries out the launcher's two modes with the real machine's paths, clock and processes.
 * Recovery needs just the launcher's own path. Preparation goes through a fixed chain: the caller
 * check yields the two program paths, the identity check opens those files, the client's pipe is
 * opened with the token, and the broker is served over it. A failure before the pipe is open is
 * reported through the returned code alone.
 */
#include "windows/runner/update/runtime/production_launcher_modes.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/sealed_copy.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/process_session.h"
#include "windows/runner/update/runtime/launcher_bootstrap.h"
#include "windows/runner/update/runtime/network_recovery/recover_network.h"
#include "windows/runner/update/runtime/portable_runtime_identity.h"
#include "windows/runner/update/runtime/serve_portable_broker.h"

namespace kivovpn::runtime_launcher {

// The cheap checks come first: elevation, then the launcher's own pid, then the client's process,
// session and program path.
uint32_t CheckLauncherCaller(uint32_t client_pid, std::filesystem::path* launcher_program,
                             std::filesystem::path* client_program) {
  if (!platform::IsProcessElevated()) return platform::kErrorElevationRequired;
  const uint32_t own_pid = platform::CurrentProcessId();
  if (client_pid == own_pid) return platform::kErrorInvalidParameter;

  uint32_t error = platform::kErrorSuccess;
  const auto client = platform::ProcessRef::Open(client_pid, error);
  if (!client || !client->IsAlive()) return platform::kErrorAccessDenied;
  uint32_t client_session = 0;
  uint32_t own_session = 0;
  // Both session numbers start at 0, so they would compare equal if neither query had filled them.
  // The return codes are therefore tested before the comparison.
  if (platform::GetProcessSessionId(client_pid, client_session) != platform::kErrorSuccess ||
      platform::GetProcessSessionId(own_pid, own_session) != platform::kErrorSuccess ||
      client_session != own_session) {
    return platform::kErrorAccessDenied;
  }
  const std::optional<std::filesystem::path> client_image = client->ImagePath();
  std::optional<std::filesystem::path> own_image = platform::TryGetModulePath();
  if (client_image && platform::RunsFromSealedCopy()) {
    own_image = client_image->parent_path() / kLauncherProgramName;
  }
  // With the client at /a/KivoVPN/kivovpn_windows, the launcher must be
  // /a/KivoVPN/kivovpn-runtime. A launcher in /a/Other, or a client with another file name, gives
  // 5.
  if (!client_image || !own_image || client_image->filename() != kClientProgramName ||
      own_image->filename() != kLauncherProgramName ||
      client_image->parent_path() != own_image->parent_path()) {
    return platform::kErrorAccessDenied;
  }
  // The paths are written after every check has passed, so a refused caller leaves them as they
  // were.
  if (launcher_program != nullptr) *launcher_program = *own_image;
  if (client_program != nullptr) *client_program = *client_image;
  return platform::kErrorSuccess;
}

uint32_t ProductionLauncherModes::RecoverNetwork() {
  const std::optional<std::filesystem::path> own = platform::TryGetModulePath();
  if (!own) return platform::kErrorAccessDenied;
  return recovery::RecoverNetwork(*own, platform::SystemPaths::FromEnvironment());
}

// `identity` lives until the broker has been served, which keeps its files open throughout.
// `paths` must live as long, since the serving context refers to it.
uint32_t ProductionLauncherModes::PrepareRuntime(uint32_t client_pid, const std::string& token) {
  std::filesystem::path launcher;
  std::filesystem::path client_program;
  if (const uint32_t error = CheckLauncherCaller(client_pid, &launcher, &client_program)) {
    return error;
  }
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  LauncherIdentity identity;
  if (const uint32_t error = CheckLauncherIdentity(launcher, client_program, paths, identity)) {
    return error;
  }
  uint32_t error = platform::kErrorSuccess;
  // The reference used by CheckLauncherCaller ended with that call, so the client is opened again
  // for the pipe and the serving.
  const std::unique_ptr<platform::ProcessRef> client =
      platform::ProcessRef::Open(client_pid, error);
  if (!client) return platform::kErrorAccessDenied;
  std::unique_ptr<platform::PipeConnection> pipe;
  error = OpenBootstrapPipe(paths, *client, token, platform::SystemClock(), pipe);
  if (error != platform::kErrorSuccess) return error;
  const BrokerServingContext context{paths, platform::SystemClock(), platform::SystemSleeper(),
                                     platform::SystemMachineProbe()};
  return ServePortableBroker(identity, *client, *pipe, context);
}

}  // namespace kivovpn::runtime_launcher
