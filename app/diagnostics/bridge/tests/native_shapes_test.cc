// What the Windows side really sends, read by the module's checks: the snapshot replies the
// service builds and the desktop client answers without a runtime, and the local snapshot the
// desktop client collects over a native log its programs wrote. Each must pass whole.
#include <gtest/gtest.h>

#include <string>

#include "app/diagnostics/bridge/native_snapshot_answer.h"
#include "app/diagnostics/evidence/diagnostic_snapshot.h"
#include "app/diagnostics/evidence/diagnostic_support.h"
#include "windows/runner/client/diagnostics/local_diagnostics.h"
#include "windows/runner/common/diagnostic_words/snapshot_reply.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/service/snapshot/snapshot_map.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using network::CheckResult;

// Init() gives the base and the lines below set only the WireGuard side and the shared flags, so
// the OpenVPN members stay as Init() left them. FailedOpenVpn starts from this result, which means
// that a change to a shared flag here changes both fixtures.
snapshot::CollectedSnapshot ConnectedWireGuard() {
  snapshot::CollectedSnapshot collected = snapshot::CollectedSnapshot::Init();
  collected.present = true;
  collected.presence_known = true;
  collected.caller_owns_runtime = true;
  collected.protection_consistent = true;
  collected.collected_at = 5'000;
  collected.wireguard_protection = {.active = true, .kill_switch_verified = true, .phase = 2};
  snapshot::TunnelDiagnostics& tunnel = collected.wireguard_tunnel;
  tunnel.active = true;
  tunnel.connected = true;
  tunnel.activity_tick = 4'000;
  tunnel.cleanup_state = "not_requested";
  tunnel.phase = "completed";
  tunnel.freshness_ms = 1'500;
  tunnel.connection_duration_ms = 60'000;
  tunnel.bytes_sent = 1'234;
  tunnel.bytes_received = 5'678;
  tunnel.handshake_age_ms = 20'000;
  tunnel.adapter = CheckResult::kPassed;
  tunnel.ipv4 = CheckResult::kPassed;
  // One check is skipped while the others pass, and configured_ipv4_count of 1 agrees with it, so
  // the connected case carries more than one kind of check result through the reply.
  tunnel.ipv6 = CheckResult::kSkipped;
  tunnel.routing = CheckResult::kPassed;
  tunnel.dns = CheckResult::kPassed;
  tunnel.configured_ipv4_count = 1;
  collected.driver_availability = CheckResult::kPassed;
  return collected;
}

// The connected fixture supplies the shared flags and collected_at. Both WireGuard members are
// then reset to empty values; without that, the snapshot would show a WireGuard and an OpenVPN
// tunnel active at once, and the protocol expected by the test would no longer follow from the
// fixture.
snapshot::CollectedSnapshot FailedOpenVpn() {
  snapshot::CollectedSnapshot collected = ConnectedWireGuard();
  collected.wireguard_protection = {};
  collected.wireguard_tunnel = {};
  collected.openvpn_protection = {.active = true, .kill_switch_verified = true, .phase = 1};
  snapshot::TunnelDiagnostics& tunnel = collected.openvpn_tunnel;
  tunnel.active = true;
  tunnel.activity_tick = 4'000;
  tunnel.attempt_failed = true;
  tunnel.cleanup_state = "not_requested";
  tunnel.phase = "handshake";
  tunnel.engine_connect_ms = 30'000;
  tunnel.dco_failures = 0;
  // The two errors differ so that a swap of first and last would show. This one must be a code
  // that DiagnosticCode leaves as it is, because the first test expects the same text after
  // FromMap has mapped it.
  tunnel.first_error = "openvpn_tls_handshake_failed";
  tunnel.last_error = "openvpn_connection_failed";
  // Replaces the kPassed that came with the copied fixture.
  collected.driver_availability = CheckResult::kFailed;
  return collected;
}

// Each reply goes through ReadNativeSnapshotAnswer and then DiagnosticSnapshot::FromMap, which
// throws when it refuses a value. For replies in this table, getting a snapshot back at all is the
// main check, and presence shows that the right state was read.
TEST(NativeSnapshotShapes, EverySnapshotReplyPassesTheModulesChecks) {
  const struct {
    std::string name;
    TypedValue reply;
    std::string presence;
  } kReplies[] = {
      {"no runtime, absent", snapshot::NoRuntimeSnapshotReply(true).ToMap(), "absent"},
      {"no runtime, unknown", snapshot::NoRuntimeSnapshotReply(false).ToMap(), "unknown"},
      {"pending", snapshot::PendingSnapshotMap(true, false), "present"},
      {"connected WireGuard", snapshot::BuildSnapshotMap(ConnectedWireGuard()), "present"},
      {"failed OpenVPN", snapshot::BuildSnapshotMap(FailedOpenVpn()), "present"},
      {"failed collection", snapshot::BuildSnapshotMap(snapshot::CollectedSnapshot::Init()),
       "unknown"},
  };
  for (const auto& c : kReplies) {
    // The try stands inside the loop so that one refused reply is reported under its name and the
    // remaining ones are still checked.
    try {
      const DiagnosticSnapshot read =
          DiagnosticSnapshot::FromMap(ReadNativeSnapshotAnswer(c.reply));
      // FromMap leaves runtime an empty object when a reply has none; at() then throws and the
      // catch below reports that case too.
      EXPECT_EQ(read.runtime().at("presence"), c.presence) << c.name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
  // The table compares presence alone, so the OpenVPN reply is read once more to check its
  // protocol and to see that first_error reaches the windows fragment.
  const DiagnosticSnapshot openvpn = DiagnosticSnapshot::FromMap(
      ReadNativeSnapshotAnswer(snapshot::BuildSnapshotMap(FailedOpenVpn())));
  EXPECT_EQ(openvpn.runtime().at("protocol"), "openvpn");
  EXPECT_EQ(openvpn.fragments().at("windows").at("first_error"), "openvpn_tls_handshake_failed");
}

TEST(NativeSnapshotShapes, TheLocalSnapshotOverTheProgramsLogIsObservedWhole) {
  // The writer and the collector both take their paths from this root, which is how the collector
  // finds the log written here. It is declared first and so is destroyed after both.
  platform::TempRoot root;
  const native_diagnostics::NativeDiagnostics writer(
      root.paths(), native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  writer.AppendNativeLogLine("broker", "broker_ready", "");
  // The service's watch over the filter, as it logs a restore that failed.
  writer.AppendNativeLogLine("protection", "filters_restore_failed", "5");
  // The widest lines the tunnel modules write: an OpenVPN attempt, its clean-up, a WireGuard one.
  const std::string kLines[] = {
      "2026-12-16T09:30:05.123Z area=openvpn event=connection_attempt_snapshot peer_ready=1 "
      "send_attempts=3 send_ok=3 send_failed=0 received=2 reconnects=0 stage=tls_active "
      "last_event=RECONNECTING first_error=openvpn_tls_handshake_failed "
      "last_error=openvpn_connection_failed failure_before_stop=other command_failed=0 success=0 "
      "worker_exception=0 engine_connect_ms=30000 setup_commands_ms=12 setup_validation_ms=4 "
      "first_failed_action=route_create first_failed_code=5 postcondition_failures=0 "
      "address_expected=1 address_matched=1 address_tentative=0 address_duplicate=0\r\n",
      "2026-12-16T09:30:06.000Z area=openvpn event=cleanup_snapshot complete=1 last_action=none "
      "last_code=0 failure_count=0 pending_groups=0 elapsed_ms=40 budget_ms=5000\r\n",
      "2026-12-16T09:30:07.000Z area=wireguard event=connection_attempt_snapshot stage=connected "
      "success=1 elapsed_ms=900 budget_ms=15000 candidates=2 candidate_index=0 handshake=1 "
      "service_start_ms=300 handshake_wait_ms=500 stop_ms=0 tx_bytes=1000 rx_bytes=2000 "
      "stats_reads=3\r\n",
  };
  for (const std::string& line : kLines) {
    // These writes must add to the log, not replace it: the two lines appended above and these
    // three make the five events expected below. A failed write ends the test here, since the
    // later counts and indexes would mean nothing.
    ASSERT_TRUE(writer.WriteNativeFile("native_diagnostic.log", line, true));
  }
  // Fixed answers take the place of the questions about the installation and the broker, so the
  // result does not depend on the machine that runs the test. The initialisers are positional and
  // must keep the order of the struct's fields.
  const client::diagnostics::LocalDiagnosticsSources sources{
      root.paths(),
      [] {
        return client::broker::InstallationModeResult{client::InstallationMode::kPortable, 0};
      },
      [](bool& unavailable) {
        unavailable = false;
        return client::broker::BrokerStatus{true, false};
      },
      [] { return std::optional<std::filesystem::path>(); },
  };
  const TypedValue local(client::diagnostics::CollectLocalSnapshot(sources));
  const Json observation = DiagnosticSupport::NativeObservation(local);
  // The comparison is on dumped text, so the order of the members counts as well as their values.
  EXPECT_EQ(observation.at("collection").dump(),
            R"({"status":"ok","truncated":false,"discarded_lines":0})");
  for (const char* section : {"environment", "service", "runtime"}) {
    EXPECT_TRUE(observation.contains(section)) << section;
  }
  const Json& log = observation.at("native_log");
  EXPECT_EQ(log.at("discarded_lines"), 0);
  // Taken from the typed value before its conversion, this list is the reference for what the
  // application kept. It points into `local`, which must outlive it.
  const TypedValue* events =
      codec::Find(*codec::Find(*local.AsMap(), "native_log")->AsMap(), "events");
  ASSERT_NE(events, nullptr);
  // Every event the reader kept passes whole: the application drops none and no member of any.
  ASSERT_EQ(log.at("events").size(), events->AsList()->size());
  // Events keep the order of writing: 0 is the broker line, 1 the protection line whose "5"
  // returns as the number 5, and 2 to 4 are kLines. Index 2 is the OpenVPN attempt, with 26
  // key=value pairs after its timestamp when area and event are counted.
  ASSERT_EQ(log.at("events").size(), 5u);
  EXPECT_EQ(log.at("events")[1].at("area"), "protection");
  EXPECT_EQ(log.at("events")[1].at("event"), "filters_restore_failed");
  EXPECT_EQ(log.at("events")[1].at("code"), 5);
  // The widest line any native program writes keeps 26 members, far from the 40 an event may have.
  EXPECT_EQ(log.at("events")[2].size(), 26u);
  // Equal list lengths would not reveal a member lost inside an event, so the sizes are compared
  // event by event. The asserted equal lengths above keep index i valid in both lists.
  for (size_t i = 0; i < log.at("events").size(); ++i) {
    EXPECT_EQ(log.at("events")[i].size(), events->AsList()->at(i).AsMap()->size()) << i;
  }
}

}  // namespace
}  // namespace kivovpn::app
