// The sections of the local support snapshot that look at the machine: how the client is
// installed and what lies beside it, whether a VPN runtime answers, and the service as the
// service manager sees it. Failures are recorded as Windows codes in the sections, never raised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/broker/broker_environment.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::client::diagnostics {

// What the local collection reads; every function is called on the collection's worker thread.
struct LocalDiagnosticsSources {
  platform::SystemPaths paths;
  // The installation mode, with why it is unavailable.
  std::function<broker::InstallationModeResult()> installation_mode;
  // Whether a broker can be asked, without starting one; the reason for an unknown status is
  // left in the thread's last error.
  std::function<broker::BrokerStatus(bool& installation_unavailable)> broker_status;
  // The running program's path, empty when it cannot be read.
  std::function<std::optional<std::filesystem::path>()> module_path;
};

// The file version "a.b.c.d" of a program's version block; empty when there is none.
std::string GetFileVersionText(const std::filesystem::path& path);

// "stopped", "start_pending", ..., "paused"; "unknown" for any other value.
std::string_view ServiceStateName(uint32_t state);

// installation_mode (with win32_error when unavailable), binary_version, and whether the service
// and runtime programs lie beside the running program as plain files.
codec::TypedValueMap CollectEnvironment(const LocalDiagnosticsSources& sources);

// presence, detection_failed, and win32_error when the presence is unknown.
codec::TypedValueMap ProbePresence(const LocalDiagnosticsSources& sources);

// The service's state, exit codes and process, and its program's version compared with
// `app_version` (this program's version text; empty when it has none).
codec::TypedValueMap CollectServiceStatus(const platform::SystemPaths& paths,
                                          std::string_view app_version);

}  // namespace kivovpn::client::diagnostics
