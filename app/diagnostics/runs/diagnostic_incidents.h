// How the application's failures and trace events become diagnostics: which failures are faults
// worth an incident, what a tunnel engine's trace event puts on the timeline, the connection
// state and protocol words of a report, and the environment fragment of the update channel's
// facts. Pure rules; AppDiagnostics applies them to the controller's state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/account/windows_update_models.h"
#include "app/model/connection_state_machine.h"
#include "app/model/models.h"
#include "app/model/report/diagnostic_error.h"
#include "app/model/report/diagnostic_event.h"

namespace kivovpn::app {

// The error record of a failure the core reports by code, or none when the code is a user's
// choice or condition (a cancellation, a refused permission, an update left to the user …).
// Update failures carry their detailed code, which is folded into the report's first.
std::optional<DiagnosticError> DiagnosticFailureError(std::string_view code,
                                                      std::string_view operation,
                                                      std::string_view stage,
                                                      std::optional<int64_t> http_status);

// Whether the error is a fault to record, not an account or user condition.
bool IsReportableDiagnosticError(const DiagnosticError& error);

// What a connection command's end leaves for the diagnostics.
struct FinishedCommand {
  VpnStatus status = VpnStatus::kDisconnected;
  // "connect", "disconnect" …
  std::string_view operation = {};
  std::optional<DiagnosticError> error = {};
  bool runtime_owned_by_another_user = false;
  bool cleanup_repair_running = false;
  bool reconnect_scheduled = false;
  int reconnect_attempts = 0;
};
// The failure a finished command reports, or none while it is not final or not a failure.
std::optional<DiagnosticError> FinishedCommandFailure(const FinishedCommand& command);

// One trace event of a tunnel engine as the timeline takes it.
struct ObservedTraceEvent {
  DiagnosticEvent event;
  // The running command's failure, when the event is one and a command runs.
  std::optional<DiagnosticError> command_error = {};
};
// None for areas other than the two engines. `command_operation` is the running connection
// command's operation, none when no command runs.
std::optional<ObservedTraceEvent> ObserveTraceEvent(
    std::string_view area, std::string_view event, std::optional<std::string_view> code,
    std::optional<std::string_view> command_operation);

// The connection state word of a report or snapshot.
std::string DiagnosticStateWord(VpnStatus status);
// The protocol word: the connected protocol, else the retained protection's, else the chosen one.
std::string DiagnosticProtocolWord(std::optional<VpnProtocol> connected,
                                   std::optional<VpnProtocol> retained, VpnProtocol chosen);

// The report's environment from the update channel's facts: {architecture, os_family, os_major
// (11 from build 22000 on, else 10), windows_build, installation_mode}.
Json DiagnosticEnvironmentOf(const WindowsUpdateEnvironment& environment);

}  // namespace kivovpn::app
