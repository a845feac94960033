// Which failures and trace events become diagnostics, as tables.
#include "app/diagnostics/runs/diagnostic_incidents.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::app {
namespace {

// Each table in these tests pairs the inputs of one function with the expected result, so a new
// case is normally one new row. Here DiagnosticFailureError returns no value for
// update_uac_cancelled, update_busy, operation_cancelled and permission_denied, and an error for
// the other codes. The domain does not simply follow the operation: a probe that fails with
// runtime_status_unavailable lands in "tunnel", while a connect that fails with
// service_unavailable lands in "api".
TEST(DiagnosticIncidentsTest, ACoreFailureBecomesAnErrorUnlessTheUserChoseIt) {
  const struct {
    std::string code;
    std::string operation;
    // Has to come through unchanged as http_status(): 504 stays 504, and an absent status stays
    // absent instead of becoming 0.
    std::optional<int64_t> status;
    std::optional<std::string> report_code;  // none: not reported
    // Left empty in the rows that report nothing, since the loop moves on before reading it.
    std::string domain;
  } kCases[] = {
      {"update_uac_cancelled", "update", std::nullopt, std::nullopt, ""},
      {"update_busy", "update", std::nullopt, std::nullopt, ""},
      {"update_download_timeout", "update", std::nullopt, "update_download_failed", "client"},
      {"update_download_timeout", "update", 504, "update_download_failed", "client"},
      {"operation_cancelled", "connect", std::nullopt, std::nullopt, ""},
      {"permission_denied", "connect", std::nullopt, std::nullopt, ""},
      {"runtime_status_unavailable", "probe", std::nullopt, "runtime_status_unavailable", "tunnel"},
      {"service_unavailable", "connect", 503, "service_unavailable", "api"},
  };
  for (const auto& c : kCases) {
    const std::optional<DiagnosticError> error =
        DiagnosticFailureError(c.code, c.operation, "startup", c.status);
    // ASSERT, not EXPECT: a mismatch here would let the lines below dereference an empty optional.
    // It ends the whole test at the first wrong row, so later rows are not run. Once it passes, a
    // present error guarantees a present report_code.
    ASSERT_EQ(error.has_value(), c.report_code.has_value()) << c.code;
    if (!error) continue;
    EXPECT_EQ(error->domain(), c.domain) << c.code;
    EXPECT_EQ(error->operation(), c.operation) << c.code;
    // Compared with report_code because the reported code can differ from the one passed in:
    // update_download_timeout comes back as update_download_failed.
    EXPECT_EQ(error->code(), *c.report_code) << c.code;
    EXPECT_EQ(error->http_status(), c.status) << c.code;
  }
  // The same filter is asked about errors that are already built. The pair shows both answers for
  // a connect: rate_limited is held back, handshake_timeout is let through.
  EXPECT_FALSE(IsReportableDiagnosticError(DiagnosticError(
      {.code = "rate_limited", .domain = "api", .operation = "connect", .stage = "startup"})));
  EXPECT_TRUE(IsReportableDiagnosticError(DiagnosticError({.code = "handshake_timeout",
                                                           .domain = "tunnel",
                                                           .operation = "connect",
                                                           .stage = "tunnel_start"})));
}

// A command yields a diagnostic only in a final failed state. Connected, a repair in progress, a
// runtime owned by another user or a reconnect still to come each suppress the handshake error,
// although the command carries it. A clean end can still report: the disconnected row carries
// cleanup_failed and expects it back. Blocked without an error value reports nothing.
TEST(DiagnosticIncidentsTest, ACommandReportsItsFailureOnlyOnceItIsFinal) {
  const DiagnosticError handshake({.code = "handshake_timeout",
                                   .domain = "tunnel",
                                   .operation = "connect",
                                   .stage = "tunnel_start"});
  const DiagnosticError cleanup({.code = "cleanup_failed",
                                 .domain = "tunnel",
                                 .operation = "disconnect",
                                 .stage = "cleanup"});
  // The table names the command's parts and the loop makes the command: g++ 12 at -O2 finds a
  // false "maybe uninitialized" in an array of commands holding their optional errors.
  enum Flag { kNone, kRuntimeOfAnotherUser, kRepairRunning };
  const struct {
    // Printed on failure, because several rows share the same status, operation and error and
    // could not be told apart otherwise.
    const char* name;
    VpnStatus status;
    std::string_view operation;
    // Points at one of the two errors above, which outlive the loop; null means the command
    // carries no error value.
    const DiagnosticError* error;
    int reconnect_attempts;  // a reconnect is scheduled when above 0
    // One value per row, so a row turns on at most one of the two suppressing conditions and shows
    // its effect alone.
    Flag flag;
    // No value means nothing may be reported. The value "tunnel_failure" also selects the branch
    // of the loop that checks the error made for a command without one.
    std::optional<std::string> code;
  } kCases[] = {
      {"error with its value", VpnStatus::kError, "connect", &handshake, 0, kNone,
       handshake.code()},
      {"blocked without a value", VpnStatus::kBlocked, "connect", nullptr, 0, kNone, std::nullopt},
      {"connected", VpnStatus::kConnected, "connect", &handshake, 0, kNone, std::nullopt},
      {"disconnected with a value", VpnStatus::kDisconnected, "disconnect", &cleanup, 0, kNone,
       cleanup.code()},
      {"a reconnect to come after 3", VpnStatus::kError, "connect", &handshake, 3, kNone,
       std::nullopt},
      {"the fifth reconnect without a value", VpnStatus::kError, "connect", nullptr, 5, kNone,
       "tunnel_failure"},
      {"runtime of another user", VpnStatus::kError, "connect", &handshake, 0,
       kRuntimeOfAnotherUser, std::nullopt},
      {"during a repair", VpnStatus::kError, "connect", &handshake, 0, kRepairRunning,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    // Both reconnect fields come from the one number: 3 gives scheduled with 3 attempts, 0 gives
    // not scheduled with 0. With 3 attempts the failure is held back as not yet final; with 5 it
    // is reported even though a reconnect is still scheduled. Designated initializers must follow
    // the declaration order of FinishedCommand, so reordering its fields means reordering these.
    FinishedCommand command{.status = c.status,
                            .operation = c.operation,
                            .runtime_owned_by_another_user = c.flag == kRuntimeOfAnotherUser,
                            .cleanup_repair_running = c.flag == kRepairRunning,
                            .reconnect_scheduled = c.reconnect_attempts > 0,
                            .reconnect_attempts = c.reconnect_attempts};
    // Set only when the row has an error, so the null rows exercise a command whose error is
    // absent.
    if (c.error) command.error = *c.error;
    const std::optional<DiagnosticError> error = FinishedCommandFailure(command);
    ASSERT_EQ(error.has_value(), c.code.has_value()) << c.name;
    if (!error) continue;
    // The row with five attempts has no error to pass on, so FinishedCommandFailure builds one.
    // Its operation is "restore" and its stage "recovery", although the command itself was a
    // "connect".
    if (*c.code == "tunnel_failure") {
      EXPECT_EQ(error->operation(), "restore");
      EXPECT_EQ(error->stage(), "recovery");
      EXPECT_EQ(error->domain(), "tunnel");
    } else {
      EXPECT_EQ(error->code(), *c.code) << c.name;
    }
  }
}

// ObserveTraceEvent gives a timeline event and, separately, an error for the running command. In
// these rows the second part appears only when the kind is "error" and a command is given: the
// same connection_failed with permission_denied is "cancelled" and carries none, and without a
// command it stays an "error" on the timeline only. The area counts too, since connection_failed
// from "account" is not taken at all.
TEST(DiagnosticIncidentsTest, EngineTraceEventsGoOnTheTimelineByNameAndCode) {
  const struct {
    std::string area;
    std::string event;
    std::optional<std::string> code;
    std::optional<std::string> command;
    std::optional<std::string> kind;  // none: not taken
    // Follows from the event name, not from the code: handshake_timeout sits at "tunnel_start" for
    // connection_failed but at "guard_verify" for protection_check_failed.
    std::string stage;
    std::optional<std::string> event_code;
    // Depends on more than the code: handshake_timeout belongs to "tunnel" when the connection
    // failed and to "protection" when the protection check did.
    std::optional<std::string> error_domain;  // the command's error, when set
  } kCases[] = {
      {"wireguard", "connection_failed", "handshake_timeout", "connect", "error", "tunnel_start",
       "handshake_timeout", "tunnel"},
      {"wireguard", "connection_failed", "permission_denied", "connect", "cancelled",
       "tunnel_start", "permission_denied", std::nullopt},
      {"wireguard", "connection_failed", "handshake_timeout", std::nullopt, "error", "tunnel_start",
       "handshake_timeout", std::nullopt},
      {"openvpn", "protection_check_failed", "handshake_timeout", "connect", "error",
       "guard_verify", "handshake_timeout", "protection"},
      {"openvpn", "disconnect_protection_started", std::nullopt, "disconnect", "begin",
       "disconnect", std::nullopt, std::nullopt},
      {"openvpn", "enrollment_pending", "not_a_known_code", std::nullopt, "waiting", "enrollment",
       std::nullopt, std::nullopt},
      {"wireguard", "renew_cancelled", std::nullopt, std::nullopt, "cancelled",
       "certificate_renewal", std::nullopt, std::nullopt},
      {"wireguard", "identity_saved", std::nullopt, std::nullopt, "end", "storage", std::nullopt,
       std::nullopt},
      {"openvpn", "profile_release_done", std::nullopt, std::nullopt, "end", "profile_revoke",
       std::nullopt, std::nullopt},
      {"openvpn", "profile_written", std::nullopt, std::nullopt, "end", "profile_create",
       std::nullopt, std::nullopt},
      {"account", "connection_failed", "handshake_timeout", "connect", std::nullopt, "",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::string name = c.area + "/" + c.event;
    const std::optional<ObservedTraceEvent> observed =
        ObserveTraceEvent(c.area, c.event, c.code, c.command);
    ASSERT_EQ(observed.has_value(), c.kind.has_value()) << name;
    if (!observed) continue;
    EXPECT_EQ(observed->event.kind(), *c.kind) << name;
    EXPECT_EQ(observed->event.stage(), c.stage) << name;
    if (c.event_code && observed->event.code() != "unknown_error") {
      EXPECT_EQ(observed->event.code(), c.event_code) << name;
    }
    // Presence is checked for every observed row, so the event for not_a_known_code must carry no
    // code at all.
    EXPECT_EQ(observed->event.code().has_value(), c.event_code.has_value()) << name;
    // Guards the dereferences below. Each row with an error_domain also names a command, which
    // makes *c.command valid there.
    ASSERT_EQ(observed->command_error.has_value(), c.error_domain.has_value()) << name;
    if (observed->command_error) {
      EXPECT_EQ(observed->command_error->domain(), *c.error_domain) << name;
      EXPECT_EQ(observed->command_error->stage(), c.stage) << name;
      EXPECT_EQ(observed->command_error->operation(), *c.command) << name;
    }
  }
}

TEST(DiagnosticIncidentsTest, StateProtocolAndEnvironmentWords) {
  const struct {
    VpnStatus status;
    std::string word;
  } kStates[] = {
      {VpnStatus::kPreparing, "connecting"},       {VpnStatus::kConnecting, "connecting"},
      {VpnStatus::kBlocked, "degraded"},           {VpnStatus::kConnected, "connected"},
      {VpnStatus::kDisconnected, "disconnected"},  {VpnStatus::kError, "error"},
      {VpnStatus::kDisconnecting, "disconnecting"}};
  // Several states can share a word: preparing and connecting both read "connecting". Blocked has
  // its own, "degraded", and is not shown as an error.
  for (const auto& c : kStates) EXPECT_EQ(DiagnosticStateWord(c.status), c.word);

  // The first protocol that is set wins, in argument order. Here the first differs from the other
  // two, so the answer can only come from it.
  EXPECT_EQ(DiagnosticProtocolWord(VpnProtocol::kOpenVpn, VpnProtocol::kWireGuard,
                                   VpnProtocol::kWireGuard),
            "openvpn");
  // With the first absent, the second decides over a differing third.
  EXPECT_EQ(DiagnosticProtocolWord(std::nullopt, VpnProtocol::kOpenVpn, VpnProtocol::kWireGuard),
            "openvpn");
  // With both absent the third decides; it is tried with both protocols to show that the answer is
  // not a fixed default.
  EXPECT_EQ(DiagnosticProtocolWord(std::nullopt, std::nullopt, VpnProtocol::kOpenVpn), "openvpn");
  EXPECT_EQ(DiagnosticProtocolWord(std::nullopt, std::nullopt, VpnProtocol::kWireGuard),
            "wireguard");

  const struct {
    int64_t build;
    int major;
  } kBuilds[] = {{22000, 11}, {21999, 10}, {22631, 11}};
  // Windows 10 and 11 are told apart by build number, with 22000 as the first build of 11: 21999
  // gives 10, 22000 and 22631 give 11. The build itself must still appear unchanged beside the
  // derived os_major.
  for (const auto& c : kBuilds) {
    WindowsUpdateEnvironment environment{.version = WindowsUpdateVersion::Parse("1.2.3"),
                                         .windows_build = c.build,
                                         .arch = "x64",
                                         .installation_mode = WindowsInstallationMode::kPortable};
    const Json fragment = DiagnosticEnvironmentOf(environment);
    EXPECT_EQ(fragment.at("os_major"), c.major) << c.build;
    EXPECT_EQ(fragment.at("windows_build"), c.build);
    EXPECT_EQ(fragment.at("os_family"), "windows");
    EXPECT_EQ(fragment.at("architecture"), "x64");
    EXPECT_EQ(fragment.at("installation_mode"), "portable");
  }
}

}  // namespace
}  // namespace kivovpn::app
