/*
 * Decides which failures become diagnostic errors and puts the application's state into the words
 * of a report. An engine's trace event becomes a timeline event and, when it failed under a
 * running command, also an error for that command to keep. When a command ends, its status, its
 * error and its reconnect count decide whether there is a final failure to report. The functions
 * hold no state, so each answer depends on the arguments alone.
 */
#include "app/diagnostics/runs/diagnostic_incidents.h"

#include <algorithm>
#include <initializer_list>

#include "app/diagnostics/runs/diagnostic_texts.h"
#include "app/runtime/diagnostic_codes.h"

namespace kivovpn::app {
namespace {

bool OneOf(std::initializer_list<std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// These codes end a command without a fault to report: they yield no error below, and a trace
// event that carries one is marked cancelled.
bool IsUserChoice(std::string_view code) {
  return OneOf({"operation_cancelled", "permission_denied", "runtime_owned_by_another_user",
                "maintenance_in_progress"},
               code);
}

// Stage of an engine's trace event by its name; the first match wins.
std::string_view TraceStage(std::string_view event) {
  const auto has = [&](std::string_view part) { return event.find(part) != event.npos; };
  if (has("disconnect")) return "disconnect";
  if (has("protection")) return "guard_verify";
  if (has("enrollment")) return "enrollment";
  if (has("renew")) return "certificate_renewal";
  if (has("identity") || has("binding")) return "storage";
  // Has to stay ahead of the profile test: "profile_release_started" contains both words and would
  // otherwise be filed under profile_create.
  if (has("release")) return "profile_revoke";
  if (has("profile")) return "profile_create";
  return "tunnel_start";
}

// The code outranks the name: "connect_failed" with operation_cancelled is "cancelled", not
// "error". The suffixes come next, so "cancel_started" is a "begin".
std::string_view TraceKind(std::string_view event, std::optional<std::string_view> code) {
  if (code && IsUserChoice(*code)) return "cancelled";
  if (event.ends_with("_failed")) return "error";
  if (event.ends_with("_started")) return "begin";
  if (event.find("cancel") != event.npos) return "cancelled";
  if (event.find("pending") != event.npos) return "waiting";
  return "end";
}

// From this attempt on a failure counts as final, even with another reconnect scheduled: 4
// attempts still wait, 5 do not.
constexpr int64_t kFinalReconnectAttempts = 5;

}  // namespace

std::optional<DiagnosticError> DiagnosticFailureError(std::string_view code,
                                                      std::string_view operation,
                                                      std::string_view stage,
                                                      std::optional<int64_t> http_status) {
  // Translated before the filter, so the codes below are compared in their reported form.
  const std::string report_code =
      operation == "update" ? UpdateReportCode(code) : std::string(code);
  if (IsUserChoice(report_code) ||
      OneOf({"update_cancelled", "update_busy", "update_portable_manual", "update_installer_manual",
             "update_changed", "update_not_prepared"},
            report_code)) {
    return std::nullopt;
  }
  // An update stays in "client" even with an HTTP status. For other operations a status means
  // "api", and its absence "tunnel".
  const std::string_view domain = operation == "update" ? "client" : http_status ? "api" : "tunnel";
  return DiagnosticError({.code = report_code,
                          .domain = domain,
                          .operation = operation,
                          .stage = stage,
                          .http_status = http_status});
}

// Judged by the code alone; the error's operation, stage and domain play no part.
bool IsReportableDiagnosticError(const DiagnosticError& error) {
  return !OneOf({"invalid_credentials", "unauthorized", "session_expired", "api_token_expired",
                 "rate_limited", "device_limit", "device_exists", "subscription_required",
                 "email_verification_required", "verification_email_cooldown", "invalid_location",
                 "openvpn_operation_pending", "update_unavailable", "update_unsupported"},
                error.code());
}

std::optional<DiagnosticError> FinishedCommandFailure(const FinishedCommand& command) {
  if (command.runtime_owned_by_another_user || command.cleanup_repair_running) return std::nullopt;
  // A reconnect still to come: the failure is not final yet.
  if (command.reconnect_scheduled && command.reconnect_attempts < kFinalReconnectAttempts) {
    return std::nullopt;
  }
  // A disconnect that carries an error counts whatever the final status. Other commands must have
  // ended in error or blocked, or their error is dropped.
  if (command.status != VpnStatus::kError && command.status != VpnStatus::kBlocked &&
      !(command.operation == "disconnect" && command.error)) {
    return std::nullopt;
  }
  if (command.error) return command.error;
  // Without a recorded error only used-up reconnects make a failure: blocked after 5 attempts
  // gives tunnel_failure, blocked after 2 gives none.
  if (command.reconnect_attempts >= kFinalReconnectAttempts) {
    return DiagnosticFailureError("tunnel_failure", "restore", "recovery", std::nullopt);
  }
  return std::nullopt;
}

std::optional<ObservedTraceEvent> ObserveTraceEvent(
    std::string_view area, std::string_view event, std::optional<std::string_view> code,
    std::optional<std::string_view> command_operation) {
  if (area != "openvpn" && area != "wireguard") return std::nullopt;
  const std::string_view stage = TraceStage(event);
  const std::string_view kind = TraceKind(event, code);
  std::optional<std::string_view> event_code;
  // Errors and cancellations keep their code even when it is unknown; on other kinds an unknown
  // code is left off the event.
  if (kind == "error" || kind == "cancelled" || (code && IsKnownDiagnosticCode(*code))) {
    event_code = code;
  }
  ObservedTraceEvent observed{.event = DiagnosticEvent(event_code, kind, stage)};
  // Without a running command the failure stays on the timeline only, as there is no operation to
  // charge it to.
  if (event.ends_with("_failed") && code && !IsUserChoice(*code) && command_operation) {
    observed.command_error =
        DiagnosticError({.code = *code,
                         .domain = stage == "guard_verify" ? "protection" : "tunnel",
                         .operation = *command_operation,
                         .stage = stage});
  }
  return observed;
}

std::string DiagnosticStateWord(VpnStatus status) {
  switch (status) {
    case VpnStatus::kPreparing:
    case VpnStatus::kConnecting:
      return "connecting";
    case VpnStatus::kBlocked:
      return "degraded";
    default:
      return std::string(VpnStatusName(status));
  }
}

// The connected protocol wins, then the retained one, then the choice: nothing connected, OpenVPN
// retained and WireGuard chosen gives "openvpn".
std::string DiagnosticProtocolWord(std::optional<VpnProtocol> connected,
                                   std::optional<VpnProtocol> retained, VpnProtocol chosen) {
  const VpnProtocol protocol = connected.value_or(retained.value_or(chosen));
  return protocol == VpnProtocol::kOpenVpn ? "openvpn" : "wireguard";
}

// Windows 11 still reports major version 10, so the build number decides: 22631 gives 11, 19045
// gives 10.
Json DiagnosticEnvironmentOf(const WindowsUpdateEnvironment& environment) {
  return Json{{"architecture", environment.arch},
              {"os_family", "windows"},
              {"os_major", environment.windows_build >= 22000 ? 11 : 10},
              {"windows_build", environment.windows_build},
              {"installation_mode", std::string(NameOf(environment.installation_mode))}};
}

}  // namespace kivovpn::app
