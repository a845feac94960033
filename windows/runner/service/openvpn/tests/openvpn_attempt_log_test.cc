// The engine's two native log lines byte for byte, the stage and phase words, the rate limit of
// incomplete clean-up lines, and the final status of a connect whose wait ran out.
#include "windows/runner/service/openvpn/openvpn_attempt_log.h"

#include <gtest/gtest.h>

#include <chrono>

#include "windows/runner/common/diagnostic_words/network_command_kind.h"
#include "windows/runner/service/openvpn/openvpn_failed_wait.h"
#include "windows/runner/service/openvpn/openvpn_status.h"

namespace kivovpn::openvpn {
namespace {

using network::NetworkCommandKind;

// A fixed time lets whole lines be compared as text. Hour, minute and second are single digits, so
// 3, 4 and 5 must come out padded as 03:04:05, with the milliseconds as .678.
native_diagnostics::UtcTime LineTime() {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 15} + hours{3} + minutes{4} + seconds{5} + milliseconds{678};
}

TEST(OpenVpnAttemptLogTest, AttemptLineCarriesEveryFieldInOrder) {
  network::EngineProgressSnapshot progress;
  progress.peer_ready = true;
  // The five counters from here on all differ (5, 4, 1, 3, 2), so two of them swapped in the
  // formatter would change the line.
  progress.send_attempts = 5;
  progress.sends_completed = 4;
  progress.sends_failed = 1;
  progress.packets_received = 3;
  progress.reconnects = 2;
  progress.highest_stage = network::kEngineStageAddRoutes;
  progress.last_event = "ADD_ROUTES";
  progress.first_error = "openvpn_transport_failed";
  progress.last_error = "openvpn_dns_configuration_failed";
  network::CommandControl control;
  control.command_failure_seen = true;
  control.setup_actions_ms = 120;
  control.postcondition_ms = 30;
  // The field holds a plain integer, hence the cast; the line shows it as the word
  // command_dns_set, while the code below stays a number.
  control.first_failure_kind = static_cast<uint32_t>(NetworkCommandKind::kCommandDnsSet);
  control.first_failure_code = 5;
  // Printed as the mask itself: postcondition_failures=8 means that bit 8 is set, not that eight
  // checks failed.
  control.network_check_mask = 8;
  control.addresses_expected = 2;
  control.addresses_present = 1;
  control.addresses_tentative = 1;
  control.addresses_duplicate = 0;

  // A code outside the first seventeen classifies as "other".
  EXPECT_EQ(FormatOpenVpnAttemptLine(LineTime(), progress, control,
                                     {.code = kNoServerResponse, .connect_ms = 25000}),
            "2026-12-15T03:04:05.678Z area=openvpn event=connection_attempt_snapshot peer_ready=1 "
            "send_attempts=5 send_ok=4 send_failed=1 received=3 reconnects=2 stage=add_routes "
            "last_event=ADD_ROUTES first_error=openvpn_transport_failed "
            "last_error=openvpn_dns_configuration_failed failure_before_stop=other "
            "command_failed=1 success=0 worker_exception=0 engine_connect_ms=25000 "
            "setup_commands_ms=120 setup_validation_ms=30 first_failed_action=command_dns_set "
            "first_failed_code=5 postcondition_failures=8 address_expected=2 address_matched=1 "
            "address_tentative=1 address_duplicate=0\r\n");

  // Default values show what an untouched attempt prints: empty texts become none and stage 0
  // becomes starting. Success and worker_exception are both set, and success=1 stands beside
  // stage=starting, so neither flag is derived from the other or from the stage.
  EXPECT_EQ(
      FormatOpenVpnAttemptLine(
          LineTime(), {}, network::CommandControl{},
          {.code = kStatusNone, .connect_ms = 812, .success = true, .worker_exception = true}),
      "2026-12-15T03:04:05.678Z area=openvpn event=connection_attempt_snapshot peer_ready=0 "
      "send_attempts=0 send_ok=0 send_failed=0 received=0 reconnects=0 stage=starting "
      "last_event=none first_error=none last_error=none failure_before_stop=none "
      "command_failed=0 success=1 worker_exception=1 engine_connect_ms=812 "
      "setup_commands_ms=0 setup_validation_ms=0 first_failed_action=none "
      "first_failed_code=0 postcondition_failures=0 address_expected=0 address_matched=0 "
      "address_tentative=0 address_duplicate=0\r\n");
}

TEST(OpenVpnAttemptLogTest, CleanupLineCarriesEveryFieldInOrder) {
  network::CommandControl control;
  control.last_cleanup_failure_kind =
      static_cast<uint32_t>(NetworkCommandKind::kCommandRouteDelete);
  control.last_cleanup_failure_code = 1168;
  control.cleanup_failure_count = 2;
  // One queued step is enough for pending_groups=1.
  control.deferred_cleanup.push_back([] { return false; });
  // The caller supplies the elapsed 420 ms; the budget of 15000 is the formatter's own and is the
  // same in both lines.
  EXPECT_EQ(FormatOpenVpnCleanupLine(LineTime(), control, 420, CleanupCompletion::kIncomplete),
            "2026-12-15T03:04:05.678Z area=openvpn event=cleanup_snapshot complete=0 "
            "last_action=command_route_delete last_code=1168 failure_count=2 pending_groups=1 "
            "elapsed_ms=420 budget_ms=15000\r\n");
  // Only the queue is emptied. The last action, its code and the failure count stay in the
  // control, so a completed clean-up still reports the trouble it had on the way.
  control.deferred_cleanup.clear();
  EXPECT_EQ(FormatOpenVpnCleanupLine(LineTime(), control, 0, CleanupCompletion::kComplete),
            "2026-12-15T03:04:05.678Z area=openvpn event=cleanup_snapshot complete=1 "
            "last_action=command_route_delete last_code=1168 failure_count=2 pending_groups=0 "
            "elapsed_ms=0 budget_ms=15000\r\n");
}

TEST(OpenVpnAttemptLogTest, StageAndPhaseWords) {
  // Stages 2 to 4 have words of their own but share the phase handshake. Values past the last
  // stage, tested with 8 and the largest uint32_t, fall back to the words of stage 0.
  const struct {
    uint32_t stage;
    const char* stage_word;
    const char* phase_word;
  } cases[] = {
      {0, "starting", "tunnel_start"},   {1, "adapter_open", "adapter_create"},
      {2, "peer_ready", "handshake"},    {3, "packet_received", "handshake"},
      {4, "tls_active", "handshake"},    {5, "assign_ip", "addresses_apply"},
      {6, "add_routes", "routes_apply"}, {7, "connected", "completed"},
      {8, "starting", "tunnel_start"},   {0xFFFFFFFF, "starting", "tunnel_start"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EngineStageWord(c.stage), c.stage_word) << c.stage;
    EXPECT_EQ(EnginePhaseWord(c.stage), c.phase_word) << c.stage;
  }
}

TEST(OpenVpnAttemptLogTest, IncompleteCleanupLinesAtMostOncePerFiveSeconds) {
  constexpr uint64_t kLast = 1'000'000;
  EXPECT_TRUE(IsCleanupLineDue(CleanupCompletion::kIncomplete, kLast, 0));  // none written yet
  EXPECT_FALSE(IsCleanupLineDue(CleanupCompletion::kIncomplete, kLast, kLast));
  // The limit includes its boundary: 4999 ms after the last line is too early, 5000 ms is due.
  EXPECT_FALSE(IsCleanupLineDue(CleanupCompletion::kIncomplete, kLast + 4999, kLast));
  EXPECT_TRUE(IsCleanupLineDue(CleanupCompletion::kIncomplete, kLast + 5000, kLast));
  // A completed clean-up is not held back by the limit, even 1 ms after another line.
  EXPECT_TRUE(IsCleanupLineDue(CleanupCompletion::kComplete, kLast + 1, kLast));
}

TEST(OpenVpnFailedWaitTest, FinalStatusTable) {
  const auto kind = [](NetworkCommandKind k) { return static_cast<uint32_t>(k); };
  // The rows fix an order of precedence. A known failure kind decides first: the route command
  // gives the network status although its mask is 8, which alone means DNS. Without a kind the
  // mask decides, and only then the flag for a failed command: {0, true, 8} gives DNS, {0, true,
  // 0} gives network.
  const struct {
    const char* name;
    // The status the connect had reached when its wait ended. It matters only when the record is
    // empty: transport started becomes no server response, connection failed becomes a stalled
    // core, adapter opened becomes a failed peer, and the two specific failures at the end are
    // kept as they are.
    std::string_view copied;
    // In order: the failure kind, whether a command failed, and the mask of failed checks. Bits 8
    // and 16 stand for DNS and win over others, so 16 | 2 is a DNS failure, while 4 alone is a
    // network one.
    FailedWaitRecord record;
    std::string_view expected;
  } cases[] = {
      {"dns command",
       kConnectionFailed,
       {kind(NetworkCommandKind::kCommandDnsFlush), true, 0},
       kDnsConfigurationFailed},
      {"nrpt read",
       kTransportStarted,
       {kind(NetworkCommandKind::kPostconditionReadNrpt), false, 0},
       kDnsConfigurationFailed},
      {"gpo notify",
       kConnectionFailed,
       {kind(NetworkCommandKind::kDnsGpoNotify), false, 0},
       kDnsConfigurationFailed},
      {"route command",
       kConnectionFailed,
       {kind(NetworkCommandKind::kCommandRouteAdd), true, 8},
       kNetworkConfigurationFailed},
      {"adapter read",
       kAdapterOpened,
       {kind(NetworkCommandKind::kPostconditionReadAdapter), false, 0},
       kNetworkConfigurationFailed},
      {"dns check bit", kConnectionFailed, {0, true, 8}, kDnsConfigurationFailed},
      {"dns unreadable bit", kConnectionFailed, {0, false, 16 | 2}, kDnsConfigurationFailed},
      {"route check bit", kTransportStarted, {0, false, 4}, kNetworkConfigurationFailed},
      {"command failed", kTransportStarted, {0, true, 0}, kNetworkConfigurationFailed},
      {"no reply", kTransportStarted, {}, kNoServerResponse},
      {"stalled", kConnectionFailed, {}, kCoreStalled},
      {"peer", kAdapterOpened, {}, kDcoPeerFailed},
      {"kept", kTlsHandshakeFailed, {}, kTlsHandshakeFailed},
      {"kept protection", kNetworkProtectionFailed, {}, kNetworkProtectionFailed},
  };
  for (const auto& c : cases) {
    // The row's name goes into the failure message, as several rows share the same input status or
    // the same result.
    EXPECT_EQ(FinalStatusOfFailedWait(c.copied, c.record), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::openvpn
