/*
 * Builds the environment, presence and service maps of the support snapshot from the file system,
 * the source callbacks and the service manager. The collectors share no state: each fills a fresh
 * map, and a step that fails adds its Windows code or leaves its key out, so the rest of the map
 * still arrives. GetFileVersionText reads the version of the running program for
 * CollectEnvironment and of the service's program for AddServiceProgram. CollectServiceStatus asks
 * for the status first and calls AddServiceProgram last, over the same manager connection.
 */
#include "windows/runner/client/diagnostics/local_diagnostics_sections.h"

#include <memory>
#include <system_error>
#include <vector>

#include "windows/runner/client/broker/installation_mode.h"
#include "windows/runner/client/broker/portable_bootstrap.h"
#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/volume.h"
#include "windows/runner/platform/security/executable_image.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::client::diagnostics {
namespace {

namespace fs = std::filesystem;
using codec::TypedValueMap;

// Widening from unsigned keeps a code above 2147483647 positive: 0x80070005 is stored as
// 2147942405.
int64_t Code(uint32_t error) { return static_cast<int64_t>(error); }

// A plain file beside the running program: not a folder, not a link.
bool IsPresentBeside(const std::optional<fs::path>& module_path, std::string_view file_name) {
  if (!module_path || module_path->empty()) return false;
  std::error_code error;
  // symlink_status looks at the entry itself, so a link is seen as a link and refused instead of
  // being judged by its target. A failed look ends as false, like a missing file.
  const fs::file_status status = fs::symlink_status(module_path->parent_path() / file_name, error);
  return !error && fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status);
}

// The service's program when it counts: an absolute path on a fixed local volume.
std::optional<fs::path> ServiceProgram(const std::string& binary_path) {
  const std::optional<std::vector<std::string>> arguments =
      platform::SplitServiceCommandLine(binary_path);
  // Only the first argument names the program; a service's command line may carry options after
  // it.
  if (!arguments || arguments->empty()) return std::nullopt;
  const fs::path program = arguments->front();
  // A relative path would be resolved against this process's current folder, which says nothing
  // about the service, so it is refused before the volume is looked at.
  if (!program.is_absolute() || !platform::IsFixedAclVolume(program)) return std::nullopt;
  return program;
}

// The configuration keys: the error of reading it, or the program's version.
void AddServiceProgram(const platform::ServiceManager& manager, std::string_view app_version,
                       TypedValueMap& section) {
  std::unique_ptr<platform::ServiceHandle> service;
  // This handle is separate from the status one and asks for the configuration right only. When it
  // is refused, the status already in the section stays, and the error goes under its own key
  // instead of overwriting win32_error.
  uint32_t error =
      manager.OpenService(runtime::kServiceName, platform::kServiceQueryConfig, service);
  platform::ServiceConfig config;
  if (error == platform::kErrorSuccess) error = service->QueryConfig(config);
  // A successful query without a path leaves no program to look at, so it is recorded as invalid
  // data.
  if (error == platform::kErrorSuccess && config.binary_path.empty()) {
    error = platform::kErrorInvalidData;
  }
  if (error != platform::kErrorSuccess) {
    section.insert_or_assign("configuration_win32_error", Code(error));
    return;
  }
  const std::optional<fs::path> program = ServiceProgram(config.binary_path);
  if (!program) return;
  const std::string version = GetFileVersionText(*program);
  if (version.empty()) return;
  section.insert_or_assign("binary_version", version);
  if (!app_version.empty()) {
    section.insert_or_assign("service_binary_matches_application", version == app_version);
  }
}

}  // namespace

std::string GetFileVersionText(const fs::path& path) {
  if (path.empty()) return {};
  const platform::HeldFile file = platform::HeldFile::Open(path, platform::HeldKind::kRegularFile);
  if (!file.IsOpen()) return {};
  const platform::HeldFileSource source(file);
  if (!source.ok()) return {};
  const std::optional<platform::ExecutableImage> image = platform::ExecutableImage::Read(source);
  if (!image) return {};
  const std::optional<platform::ImageVersionBlock> block = image->ReadVersionBlock();
  if (!block) return {};
  const auto& [major, minor, patch, fourth] = block->file_version;
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
         std::to_string(fourth);
}

std::string_view ServiceStateName(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "stopped";
    case platform::kServiceStartPending:
      return "start_pending";
    case platform::kServiceStopPending:
      return "stop_pending";
    case platform::kServiceRunning:
      return "running";
    case platform::kServiceContinuePending:
      return "continue_pending";
    case platform::kServicePausePending:
      return "pause_pending";
    case platform::kServicePaused:
      return "paused";
    default:
      return "unknown";
  }
}

TypedValueMap CollectEnvironment(const LocalDiagnosticsSources& sources) {
  const broker::InstallationModeResult mode = sources.installation_mode();
  // The path is read once, so the version and both presence checks describe the same program. When
  // it is missing, both checks come out false.
  const std::optional<fs::path> module_path = sources.module_path();
  const std::string version = module_path ? GetFileVersionText(*module_path) : std::string();

  TypedValueMap section;
  section.insert_or_assign(kInstallationModeKey, InstallationModeName(mode.mode));
  if (mode.mode == InstallationMode::kUnavailable) {
    section.insert_or_assign("win32_error", Code(mode.error));
  }
  if (!version.empty()) section.insert_or_assign("binary_version", version);
  section.insert_or_assign("service_executable_present",
                           IsPresentBeside(module_path, kServiceProgramFileName));
  section.insert_or_assign("runtime_executable_present",
                           IsPresentBeside(module_path, kRuntimeLauncherFileName));
  return section;
}

TypedValueMap ProbePresence(const LocalDiagnosticsSources& sources) {
  // The reason for an unknown status comes only through the thread's last error. A code left by
  // earlier work is cleared first, and the result is read right after the call, before building
  // the map can change it.
  platform::SetLastError(platform::kErrorSuccess);
  bool installation_unavailable = false;
  const broker::BrokerStatus status = sources.broker_status(installation_unavailable);
  const uint32_t error = platform::GetLastError();

  TypedValueMap section;
  section.insert_or_assign("presence", !status.known    ? "unknown"
                                       : status.present ? "present"
                                                        : "absent");
  section.insert_or_assign("detection_failed", installation_unavailable);
  if (!status.known) section.insert_or_assign("win32_error", Code(error));
  return section;
}

// query_stage is written before the call it names, so an early return leaves the stage that
// failed: a refused service handle gives state "unknown", stage "service_open" and the error code.
TypedValueMap CollectServiceStatus(const platform::SystemPaths& paths,
                                   std::string_view app_version) {
  TypedValueMap section{
      {"name", runtime::kServiceName}, {"state", "unknown"}, {"query_stage", "scm_open"}};
  std::unique_ptr<platform::ServiceManager> manager;
  uint32_t error = platform::ServiceManager::Open(paths, platform::kScManagerConnect, manager);
  if (error != platform::kErrorSuccess) {
    section.insert_or_assign("win32_error", Code(error));
    return section;
  }

  section.insert_or_assign("query_stage", "service_open");
  std::unique_ptr<platform::ServiceHandle> service;
  error = manager->OpenService(runtime::kServiceName, platform::kServiceQueryStatus, service);
  if (error != platform::kErrorSuccess) {
    section.insert_or_assign("win32_error", Code(error));
    // A missing service is an answer, not a failed query: the stage becomes "completed", while
    // win32_error keeps the code.
    if (error == platform::kErrorServiceDoesNotExist) {
      section.insert_or_assign("state", "absent");
      section.insert_or_assign("query_stage", "completed");
    }
    return section;
  }

  section.insert_or_assign("query_stage", "service_status");
  platform::ServiceStatus status;
  error = service->QueryStatus(status);
  if (error == platform::kErrorSuccess) {
    section.insert_or_assign("state", ServiceStateName(status.current_state));
    section.insert_or_assign("query_stage", "completed");
    section.insert_or_assign("win32_exit_code", Code(status.win32_exit_code));
    // In the Win32 service model this value has a meaning only when win32_exit_code is 1066,
    // ERROR_SERVICE_SPECIFIC_ERROR.
    section.insert_or_assign("service_exit_code", Code(status.service_specific_exit_code));
    section.insert_or_assign("process_present", status.process_id != 0);
  } else {
    section.insert_or_assign("win32_error", Code(error));
  }
  // The status handle is closed before the configuration is read. That step also runs when the
  // status query failed, since the two need different rights.
  service.reset();

  AddServiceProgram(*manager, app_version, section);
  return section;
}

}  // namespace kivovpn::client::diagnostics
