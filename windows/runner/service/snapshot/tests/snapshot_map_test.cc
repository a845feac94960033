/*
 * Builds snapshots by hand and compares the replies of BuildSnapshotMap and PendingSnapshotMap
 * with what a client should receive. Tests start from OwnedSnapshot or OpenVpnSnapshot, change the
 * fields in question, and either compare the whole reply or pick values out of it with Section and
 * CheckResultIn. A missing key is an outcome of its own here, different from zero, false or
 * "unknown". The checks are a list, so a whole comparison also fixes their order.
 */
#include "windows/runner/service/snapshot/snapshot_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kivovpn::codec {

// Replies read as nested JSON-like text when a comparison fails.
void PrintTo(const TypedValue& value, std::ostream* out) {
  // googletest finds this overload by argument-dependent lookup, so it has to stay in TypedValue's
  // own namespace and not move beside the tests. Int32 values get a prefix, as a reply with the
  // wrong integer width would otherwise print the same digits as the expected int64.
  if (const std::string* text = value.AsString()) {
    *out << '"' << *text << '"';
  } else if (value.IsBool()) {
    *out << (*value.AsBool() ? "true" : "false");
  } else if (value.IsInt64()) {
    *out << *value.AsInt64();
  } else if (value.IsInt32()) {
    *out << "int32 " << *value.AsInt32();
  } else if (const TypedValueList* list = value.AsList()) {
    *out << '[';
    for (const TypedValue& element : *list) {
      // Calls itself for elements, keys and values, so sections and checks print to their full
      // depth.
      PrintTo(element, out);
      *out << ' ';
    }
    *out << ']';
  } else if (const TypedValueMap* map = value.AsMap()) {
    *out << '{';
    for (const auto& [key, element] : *map) {
      PrintTo(key, out);
      *out << ": ";
      PrintTo(element, out);
      *out << ' ';
    }
    *out << '}';
  } else {
    *out << "<kind " << static_cast<int>(value.kind()) << '>';
  }
}

}  // namespace kivovpn::codec

namespace kivovpn::snapshot {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using network::CheckResult;

// The two protection phases used below. With kTunnelPhase a connected tunnel passes its connection
// check; with kPrepared it fails. For clean-up it is the other way round: a failed attempt is
// eligible under kPrepared and not under kTunnelPhase.
constexpr uint32_t kPrepared = 1;
constexpr uint32_t kTunnelPhase = 2;

// Writes the checks in the order given, each with an id and a result and nothing else. A check
// that also carries a code does not equal one made here, so tests that expect a code spell the map
// out.
TypedValueList Checks(std::initializer_list<std::pair<std::string_view, std::string_view>> checks) {
  TypedValueList list;
  for (const auto& [id, result] : checks) {
    list.emplace_back(TypedValueMap{{"id", id}, {"result", result}});
  }
  return list;
}

// A section of `reply` (which must outlive it), empty when the reply has none.
const TypedValueMap& Section(const TypedValueMap& reply, std::string_view name) {
  // Static, so that the reference returned for a missing section is still valid after the call. A
  // section that is there but is not a map is treated as missing too.
  static const TypedValueMap kEmpty;
  const TypedValue* section = codec::Find(reply, name);
  return section != nullptr && section->IsMap() ? *section->AsMap() : kEmpty;
}

// The result word of check `id`, or "none" when the reply has no such check.
std::string CheckResultIn(const TypedValueMap& reply, std::string_view id) {
  const TypedValue* checks = codec::Find(reply, "checks");
  if (checks == nullptr || !checks->IsList()) return "none";
  for (const TypedValue& check : *checks->AsList()) {
    // Expects each entry to be a map with an id and a text result, and dereferences both without a
    // test. The first entry with the id is the one returned.
    if (*codec::Find(*check.AsMap(), "id") == TypedValue(id)) {
      return *codec::Find(*check.AsMap(), "result")->AsString();
    }
  }
  return "none";
}

// A runtime that answered its owner, with the protection description read consistently and
// nothing in force.
CollectedSnapshot OwnedSnapshot() {
  // present and presence_known are both needed: without the second the presence is "unknown",
  // without the first it is "absent", and either way the runtime's facts are left out. Tests of
  // those facts therefore start here and not from Init alone.
  CollectedSnapshot snapshot = CollectedSnapshot::Init();
  snapshot.present = true;
  snapshot.presence_known = true;
  snapshot.caller_owns_runtime = true;
  snapshot.protection_consistent = true;
  snapshot.collected_at = 5'000;
  return snapshot;
}

// An OpenVPN tunnel the module tried last, with no protection in force.
CollectedSnapshot OpenVpnSnapshot() {
  // One active tunnel is enough to select OpenVPN: WireGuard's stays inactive, so the ticks are
  // not compared. The network checks are left alone and come out as "skipped" unless a test sets
  // them.
  CollectedSnapshot snapshot = OwnedSnapshot();
  snapshot.openvpn_tunnel.active = true;
  snapshot.openvpn_tunnel.activity_tick = 4'000;
  return snapshot;
}

// The full reply for a WireGuard tunnel. It is compared as a whole, so a key that is added, lost
// or renamed fails here even if no other test looks at it.
TEST(BuildSnapshotMap, ConnectedWireGuardInTunnelPhase) {
  CollectedSnapshot snapshot = OwnedSnapshot();
  snapshot.wireguard_protection = {.active = true, .kill_switch_verified = true,
                                   .phase = kTunnelPhase};
  TunnelDiagnostics& tunnel = snapshot.wireguard_tunnel;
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
  // Zero is a value and not an absence: this count and configured_ipv6_count below are both
  // expected in the reply as 0.
  tunnel.reconnect_count = 0;
  tunnel.adapter = CheckResult::kPassed;
  tunnel.ipv4 = CheckResult::kPassed;
  // IPv6 is skipped while IPv4 passed, and the tunnel configuration still has to pass: one address
  // family that works is enough.
  tunnel.ipv6 = CheckResult::kSkipped;
  tunnel.routing = CheckResult::kPassed;
  tunnel.dns = CheckResult::kPassed;
  tunnel.configured_ipv4_count = 1;
  tunnel.configured_ipv6_count = 0;
  // OpenVPN's own facts are never reported for a WireGuard tunnel.
  tunnel.dco_enabled = true;
  tunnel.engine_connect_ms = 10;
  tunnel.first_error = "openvpn_tls_handshake_failed";
  snapshot.driver_availability = CheckResult::kPassed;

  // ip_families follows from the address counts: 1 for IPv4 and 0 for IPv6 name only "ipv4". The
  // "windows" section holds the two counts and none of the three OpenVPN values set above. The
  // clean-up check is "skipped", since no clean-up was requested and no attempt failed.
  const TypedValueMap expected = {
      {"runtime", TypedValueMap{{"presence", "present"},
                                {"cleanup_eligible", false},
                                {"protocol", "wireguard"},
                                {"owned_by_another_user", false}}},
      {"snapshot", TypedValueMap{{"owned_by_another_user", false},
                                 {"kill_switch_verified", true},
                                 {"phase", "completed"},
                                 {"cleanup_state", "not_requested"},
                                 {"freshness_ms", int64_t{1'500}},
                                 {"connection_duration_ms", int64_t{60'000}},
                                 {"handshake_age_ms", int64_t{20'000}},
                                 {"bytes_sent", int64_t{1'234}},
                                 {"bytes_received", int64_t{5'678}},
                                 {"reconnect_count", int64_t{0}},
                                 {"ip_families", TypedValueList{"ipv4"}}}},
      {"checks", Checks({{"service_availability", "passed"},
                         {"kill_switch", "passed"},
                         {"tunnel_connection", "passed"},
                         {"cleanup", "skipped"},
                         {"handshake", "passed"},
                         {"tunnel_configuration", "passed"},
                         {"ipv4", "passed"},
                         {"ipv6", "skipped"},
                         {"routing", "passed"},
                         {"dns", "passed"},
                         {"driver_availability", "passed"}})},
      {"windows", TypedValueMap{{"configured_ipv4_count", int64_t{1}},
                                {"configured_ipv6_count", int64_t{0}}}},
  };
  EXPECT_EQ(BuildSnapshotMap(snapshot), expected);
}

// A tunnel whose handshake is recent but which did not answer a nudge carries nothing: the
// exchange with the server fails with WireGuard's code for it, whatever its configuration says.
TEST(BuildSnapshotMap, AnUnansweredTunnelFailsTheExchangeWithItsServer) {
  CollectedSnapshot snapshot = OwnedSnapshot();
  snapshot.wireguard_protection = {.active = true, .kill_switch_verified = true,
                                   .phase = kTunnelPhase};
  TunnelDiagnostics& tunnel = snapshot.wireguard_tunnel;
  tunnel.active = true;
  tunnel.connected = true;
  tunnel.activity_tick = 4'000;
  tunnel.handshake_age_ms = 3'000;
  tunnel.adapter = tunnel.ipv4 = tunnel.routing = tunnel.dns = CheckResult::kPassed;
  // Both rounds use the same snapshot, so the flag is the only difference between a handshake that
  // passes and one that fails.
  for (const bool unanswered : {false, true}) {
    tunnel.unanswered = unanswered;
    const TypedValueMap reply = BuildSnapshotMap(snapshot);
    const TypedValueList& checks = *codec::Find(reply, "checks")->AsList();
    const TypedValue handshake =
        unanswered ? TypedValue(TypedValueMap{{"id", "handshake"},
                                              {"result", "failed"},
                                              {"code", "wireguard_handshake_timeout"}})
                   : TypedValue(TypedValueMap{{"id", "handshake"}, {"result", "passed"}});
    // Looks for the whole entry, which tests the code along with the result: a "failed" without
    // the code, or a "passed" with one, would not be found.
    EXPECT_NE(std::find(checks.begin(), checks.end(), handshake), checks.end());
    // A tunnel without an answer is still connected and configured, so these two must not follow
    // the handshake.
    EXPECT_EQ(CheckResultIn(reply, "tunnel_connection"), "passed");
    EXPECT_EQ(CheckResultIn(reply, "tunnel_configuration"), "passed");
  }
}

// An OpenVPN session that is up but whose server answered no nudge carries nothing: its connection
// check fails with the engine's code for a server that does not answer, while a session that
// answered, or one that is down, keeps its check, and the other checks do not move.
TEST(BuildSnapshotMap, AnUnansweredOpenVpnSessionFailsItsConnectionWithNoServerResponse) {
  CollectedSnapshot snapshot = OpenVpnSnapshot();
  // Tunnel phase is needed here: with the protection only prepared, the connection check would
  // fail in the answered row as well.
  snapshot.openvpn_protection = {
      .active = true, .kill_switch_verified = true, .phase = kTunnelPhase};
  TunnelDiagnostics& tunnel = snapshot.openvpn_tunnel;
  tunnel.adapter = tunnel.ipv4 = tunnel.routing = tunnel.dns = CheckResult::kPassed;
  // `connection` is the entire expected entry. The unanswered and the down row both fail, and only
  // the code tells them apart: a session that is down gets none.
  const struct {
    const char* name;
    bool connected;
    bool unanswered;
    TypedValueMap connection;
  } cases[] = {
      {"answered", true, false, {{"id", "tunnel_connection"}, {"result", "passed"}}},
      {"unanswered",
       true,
       true,
       {{"id", "tunnel_connection"}, {"result", "failed"}, {"code", "openvpn_no_server_response"}}},
      {"down", false, false, {{"id", "tunnel_connection"}, {"result", "failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel.connected = c.connected;
    tunnel.unanswered = c.unanswered;
    const TypedValueMap reply = BuildSnapshotMap(snapshot);
    const TypedValueList& checks = *codec::Find(reply, "checks")->AsList();
    const auto connection = std::find_if(checks.begin(), checks.end(), [](const TypedValue& v) {
      return *codec::Find(*v.AsMap(), "id") == TypedValue("tunnel_connection");
    });
    // Stops the test when the check is missing, because the next line dereferences the iterator.
    ASSERT_NE(connection, checks.end());
    EXPECT_EQ(*connection, TypedValue(c.connection));
    // "none" means that the reply has no such check. For OpenVPN the missing answer is reported on
    // the connection check instead.
    EXPECT_EQ(CheckResultIn(reply, "handshake"), "none");
    EXPECT_EQ(CheckResultIn(reply, "kill_switch"), "passed");
    EXPECT_EQ(CheckResultIn(reply, "tunnel_configuration"), "passed");
  }
}

// The owner's attempt failed, the tunnel is not connected and the protection is still in its
// prepared phase: together these make the runtime eligible for clean-up. The clean-up check then
// reads "failed", which here stands for something left to clean up, as the state itself is still
// "not_requested".
TEST(BuildSnapshotMap, FailedOpenVpnAttemptWithThePreparedKillSwitchIsEligibleForCleanup) {
  CollectedSnapshot snapshot = OpenVpnSnapshot();
  snapshot.openvpn_protection = {.active = true, .kill_switch_verified = true, .phase = kPrepared};
  TunnelDiagnostics& tunnel = snapshot.openvpn_tunnel;
  tunnel.attempt_failed = true;
  tunnel.cleanup_state = "not_requested";
  tunnel.phase = "handshake";
  tunnel.freshness_ms = 300;
  tunnel.engine_connect_ms = 30'000;
  // A count of 0 is written, while durations that are not set, such as validation_ms, have no key
  // in the expected reply.
  tunnel.dco_failures = 0;
  tunnel.first_error = "openvpn_tls_handshake_failed";
  tunnel.last_error = "openvpn_connection_failed";
  snapshot.driver_availability = CheckResult::kFailed;

  // The network checks were not set and are reported as "skipped", which makes the tunnel
  // configuration "skipped" too. The driver's failure has its own check and does not change the
  // others. Both error codes are known failures and go out as they are.
  const TypedValueMap expected = {
      {"runtime", TypedValueMap{{"presence", "present"},
                                {"cleanup_eligible", true},
                                {"protocol", "openvpn"},
                                {"owned_by_another_user", false}}},
      {"snapshot", TypedValueMap{{"owned_by_another_user", false},
                                 {"kill_switch_verified", true},
                                 {"phase", "handshake"},
                                 {"cleanup_state", "not_requested"},
                                 {"freshness_ms", int64_t{300}}}},
      {"checks", Checks({{"service_availability", "passed"},
                         {"kill_switch", "passed"},
                         {"tunnel_connection", "failed"},
                         {"cleanup", "failed"},
                         {"tunnel_configuration", "skipped"},
                         {"ipv4", "skipped"},
                         {"ipv6", "skipped"},
                         {"routing", "skipped"},
                         {"dns", "skipped"},
                         {"driver_availability", "failed"}})},
      {"windows", TypedValueMap{{"dco_enabled", false},
                                {"engine_connect_ms", int64_t{30'000}},
                                {"dco_failures", int64_t{0}},
                                {"first_error", "openvpn_tls_handshake_failed"},
                                {"last_error", "openvpn_connection_failed"}}},
  };
  EXPECT_EQ(BuildSnapshotMap(snapshot), expected);
}

// There are two ways to be eligible, and both need the caller to own the runtime. One is a failed
// attempt that is not connected, with a consistently read protection in its prepared phase. The
// other is a clean-up that failed, which counts even when the protection was read inconsistently
// or nothing is in force.
TEST(BuildSnapshotMap, CleanupEligibilityStateAndCheck) {
  enum class InForce { kNone, kPrepared, kTunnel };
  // The first columns are the input, the last four the input state and the three outcomes. `state`
  // is what the module says and `reported_state` what the reply may say; they differ when the
  // protections do not bear the module out.
  struct Case {
    std::string_view name;
    bool caller_owns;
    bool consistent;
    InForce in_force;
    bool attempt_failed;
    bool connected;
    bool cleanup_failed;
    std::string_view state;
    bool eligible;
    std::string_view reported_state;
    std::string_view check;
  };
  // The rows called "the same" differ from the first in one condition each, so each condition is
  // shown to be necessary. A "completed" is believed only if the protection was read consistently
  // and nothing is in force: a prepared protection turns it into "pending", an inconsistent read
  // into "unknown". In the "verified clean" row a failed clean-up still makes the runtime
  // eligible, yet the check passes.
  constexpr Case kCases[] = {
      {"failed attempt, prepared, owner", true, true, InForce::kPrepared, true, false, false,
       "not_requested", true, "not_requested", "failed"},
      {"the same for another caller", false, true, InForce::kPrepared, true, false, false,
       "not_requested", false, "not_requested", "skipped"},
      {"the same in tunnel phase", true, true, InForce::kTunnel, true, false, false,
       "not_requested", false, "not_requested", "skipped"},
      {"the same, inconsistent", true, false, InForce::kPrepared, true, false, false,
       "not_requested", false, "not_requested", "skipped"},
      {"the same, nothing in force", true, true, InForce::kNone, true, false, false,
       "not_requested", false, "not_requested", "skipped"},
      {"the same, but connected", true, true, InForce::kPrepared, true, true, false,
       "not_requested", false, "not_requested", "skipped"},
      {"failed clean-up, owner", true, false, InForce::kNone, false, false, true, "failed", true,
       "failed", "failed"},
      {"failed clean-up, another caller", false, true, InForce::kNone, false, false, true,
       "failed", false, "failed", "skipped"},
      {"completed and nothing in force", true, true, InForce::kNone, false, false, false,
       "completed", false, "completed", "passed"},
      {"verified clean outranks eligible", true, true, InForce::kNone, false, false, true,
       "completed", true, "completed", "passed"},
      {"completed while protections are active", true, true, InForce::kPrepared, false, false,
       false, "completed", false, "pending", "skipped"},
      {"completed, protections unreadable", true, false, InForce::kNone, false, false, false,
       "completed", false, "unknown", "unknown"},
      {"a state outside the vocabulary", true, true, InForce::kNone, false, false, false,
       "done", false, "unknown", "unknown"},
      {"pending as reported", true, true, InForce::kNone, false, false, false, "pending", false,
       "pending", "skipped"},
  };
  for (const Case& c : kCases) {
    CollectedSnapshot snapshot = OpenVpnSnapshot();
    snapshot.caller_owns_runtime = c.caller_owns;
    snapshot.protection_consistent = c.consistent;
    if (c.in_force != InForce::kNone) {
      // kill_switch_verified is not set, since no column of this table depends on it.
      snapshot.openvpn_protection = {
          .active = true, .phase = c.in_force == InForce::kTunnel ? kTunnelPhase : kPrepared};
    }
    TunnelDiagnostics& tunnel = snapshot.openvpn_tunnel;
    tunnel.attempt_failed = c.attempt_failed;
    tunnel.connected = c.connected;
    tunnel.cleanup_failed = c.cleanup_failed;
    tunnel.cleanup_state = c.state;

    const TypedValueMap reply = BuildSnapshotMap(snapshot);
    // The reply is held in a variable because Section returns a reference into it. Both keys read
    // here must be in the reply for every row, as the pointers are dereferenced directly.
    EXPECT_EQ(*codec::Find(Section(reply, "runtime"), "cleanup_eligible"), TypedValue(c.eligible))
        << c.name;
    EXPECT_EQ(*codec::Find(Section(reply, "snapshot"), "cleanup_state"),
              TypedValue(c.reported_state))
        << c.name;
    EXPECT_EQ(CheckResultIn(reply, "cleanup"), c.check) << c.name;
  }
}

// A connection passes only with a connected tunnel and a protection in tunnel phase. The kill
// switch check looks at the protection alone, so it can pass while the tunnel is down. An
// inconsistent read makes both "unknown", whatever the protection claims.
TEST(BuildSnapshotMap, KillSwitchAndTunnelConnectionFollowTheProtectionInForce) {
  enum class InForce { kNone, kPrepared, kTunnel };
  // `verified_key` has three outcomes: true, false, and no key at all. False says that a
  // protection is in force without its kill switch; no key says that nothing is in force or that
  // the read was inconsistent.
  struct Case {
    std::string_view name;
    bool consistent;
    InForce in_force;
    bool kill_switch_verified;
    bool connected;
    bool caller_owns;
    std::string_view kill_switch;
    std::optional<bool> verified_key;
    std::string_view tunnel_connection;
  };
  // Ownership matters in one place only: with nothing in force and the tunnel down, the owner gets
  // "failed" and another caller "skipped". With nothing in force but the tunnel up, the check
  // fails even for a caller who does not own the runtime.
  constexpr Case kCases[] = {
      {"inconsistent", false, InForce::kTunnel, true, true, true, "unknown", std::nullopt,
       "unknown"},
      {"tunnel phase, up", true, InForce::kTunnel, true, true, true, "passed", true, "passed"},
      {"tunnel phase, down", true, InForce::kTunnel, true, false, false, "passed", true,
       "failed"},
      {"kill switch off, up", true, InForce::kTunnel, false, true, true, "skipped", false,
       "passed"},
      {"prepared, up", true, InForce::kPrepared, true, true, true, "passed", true, "failed"},
      {"prepared, down, another caller", true, InForce::kPrepared, true, false, false, "passed",
       true, "failed"},
      {"nothing in force, up", true, InForce::kNone, false, true, false, "skipped", std::nullopt,
       "failed"},
      {"nothing in force, down, owner", true, InForce::kNone, false, false, true, "skipped",
       std::nullopt, "failed"},
      {"nothing in force, down, no owner", true, InForce::kNone, false, false, false, "skipped",
       std::nullopt, "skipped"},
  };
  for (const Case& c : kCases) {
    CollectedSnapshot snapshot = OwnedSnapshot();
    snapshot.caller_owns_runtime = c.caller_owns;
    snapshot.protection_consistent = c.consistent;
    if (c.in_force != InForce::kNone) {
      snapshot.wireguard_protection = {
          .active = true,
          .kill_switch_verified = c.kill_switch_verified,
          .phase = c.in_force == InForce::kTunnel ? kTunnelPhase : kPrepared};
    }
    // Active in each row, so "down" means a tunnel that is known but not connected. Without an
    // active tunnel and with nothing in force the check would be "unknown", as a later test shows.
    snapshot.wireguard_tunnel.active = true;
    snapshot.wireguard_tunnel.connected = c.connected;

    const TypedValueMap reply = BuildSnapshotMap(snapshot);
    EXPECT_EQ(CheckResultIn(reply, "kill_switch"), c.kill_switch) << c.name;
    const TypedValue* verified = codec::Find(Section(reply, "snapshot"), "kill_switch_verified");
    // A missing key is turned into nullopt, so one comparison covers the three outcomes.
    EXPECT_EQ(verified != nullptr ? verified->AsBool() : std::nullopt, c.verified_key) << c.name;
    EXPECT_EQ(CheckResultIn(reply, "tunnel_connection"), c.tunnel_connection) << c.name;
  }
}

// The two protections are given opposite kill switch facts, so the result tells which was read:
// WireGuard's would give true and "passed", OpenVPN's gives false and "skipped". This is the same
// preference that SelectedProtocol has when both are protected.
TEST(BuildSnapshotMap, TheOpenVpnProtectionIsTheOneInForceWhenBothAre) {
  CollectedSnapshot snapshot = OpenVpnSnapshot();
  snapshot.wireguard_protection = {.active = true, .kill_switch_verified = true,
                                   .phase = kTunnelPhase};
  snapshot.openvpn_protection = {.active = true, .kill_switch_verified = false,
                                 .phase = kPrepared};
  const TypedValueMap reply = BuildSnapshotMap(snapshot);
  EXPECT_EQ(*codec::Find(Section(reply, "snapshot"), "kill_switch_verified"), TypedValue(false));
  EXPECT_EQ(CheckResultIn(reply, "kill_switch"), "skipped");
  EXPECT_EQ(CheckResultIn(reply, "tunnel_connection"), "failed");  // prepared, not tunnel phase
}

TEST(BuildSnapshotMap, OpenVpnErrorsAreReducedToTheVocabulary) {
  struct Case {
    std::string_view code;
    std::optional<std::string_view> written;
  };
  // Four codes mean that there is no error to report, and the key is then left out instead of
  // written as "none". A known failure keeps its own name, and a code the classifier does not know
  // becomes "unknown_error", so its text never reaches the reply.
  constexpr Case kCases[] = {
      {"openvpn_adapter_opened", std::nullopt},
      {"openvpn_transport_started", std::nullopt},
      {"none", std::nullopt},
      {"", std::nullopt},
      {"openvpn_stop_timeout", "openvpn_stop_timeout"},
      {"openvpn_something_new", "unknown_error"},
  };
  for (const Case& c : kCases) {
    CollectedSnapshot snapshot = OpenVpnSnapshot();
    // The same code goes into both fields, so each row tests both keys.
    snapshot.openvpn_tunnel.first_error = c.code;
    snapshot.openvpn_tunnel.last_error = c.code;
    const TypedValueMap reply = BuildSnapshotMap(snapshot);
    const TypedValueMap& windows = Section(reply, "windows");
    for (const std::string_view key : {"first_error", "last_error"}) {
      const TypedValue* value = codec::Find(windows, key);
      if (c.written) {
        // ASSERT rather than EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(value, nullptr) << c.code << ' ' << key;
        EXPECT_EQ(*value, TypedValue(*c.written)) << c.code << ' ' << key;
      } else {
        EXPECT_EQ(value, nullptr) << c.code << ' ' << key;
      }
    }
  }
}

TEST(BuildSnapshotMap, DriverVersionIsWrittenOnlyWhenValidAndOwnedByNoOtherAccount) {
  struct Case {
    std::string_view version;
    bool owned_by_another;
    bool written;
  };
  // "10.0.22621.1" has four groups of at most five digits and passes. A further ".5" makes five
  // groups, and ".." leaves a group without digits. The last row has a valid version that is held
  // back only because the runtime belongs to another account.
  constexpr Case kCases[] = {
      {"10.0.22621.1", false, true},
      {"10.0.22621.1.5", false, false},
      {"10..22621", false, false},
      {"", false, false},
      {"10.0.22621.1", true, false},
  };
  for (const Case& c : kCases) {
    CollectedSnapshot snapshot = OwnedSnapshot();
    snapshot.owned_by_another_account = c.owned_by_another;
    snapshot.driver_version = std::string(c.version);
    const TypedValueMap reply = BuildSnapshotMap(snapshot);
    const TypedValue* environment = codec::Find(reply, "environment");
    if (c.written) {
      ASSERT_NE(environment, nullptr) << c.version;
      // The version is the only entry of "environment". When it is refused the whole section is
      // missing, unlike "windows", which stays as an empty map.
      EXPECT_EQ(*environment, TypedValue(TypedValueMap{{"driver_version", c.version}}));
    } else {
      EXPECT_EQ(environment, nullptr) << c.version << ' ' << c.owned_by_another;
    }
  }
}

TEST(BuildSnapshotMap, NumbersAreWrittenUpToTheirBoundAndLeftOutPastIt) {
  using Setter = std::function<void(TunnelDiagnostics&, uint64_t)>;
  // One numeric field: the key and section it is written to, how to set it, and the largest value
  // that may be reported.
  struct Case {
    std::string_view key;
    std::string_view section;
    Setter set;
    uint64_t bound;
  };
  // Turns a pointer to a member into a setter, so one loop can drive fields of two widths. The
  // inner lambda copies `field`, as the outer call is over when the setter runs. This variant cuts
  // the value to 32 bits, which limits what the loop may pass to it.
  const auto u32 = [](std::optional<uint32_t> TunnelDiagnostics::*field) {
    return [field](TunnelDiagnostics& t, uint64_t v) { t.*field = static_cast<uint32_t>(v); };
  };
  const auto u64 = [](std::optional<uint64_t> TunnelDiagnostics::*field) {
    return [field](TunnelDiagnostics& t, uint64_t v) { t.*field = v; };
  };
  const Case cases[] = {
      {"freshness_ms", "snapshot", u64(&TunnelDiagnostics::freshness_ms), 604'800'000},
      {"connection_duration_ms", "snapshot", u64(&TunnelDiagnostics::connection_duration_ms),
       604'800'000},
      {"handshake_age_ms", "snapshot", u64(&TunnelDiagnostics::handshake_age_ms), 604'800'000},
      {"bytes_sent", "snapshot", u64(&TunnelDiagnostics::bytes_sent), 9'007'199'254'740'991},
      {"bytes_received", "snapshot", u64(&TunnelDiagnostics::bytes_received),
       9'007'199'254'740'991},
      {"reconnect_count", "snapshot", u32(&TunnelDiagnostics::reconnect_count), 1'000'000},
      {"engine_connect_ms", "windows", u64(&TunnelDiagnostics::engine_connect_ms), 604'800'000},
      {"configuration_ms", "windows", u64(&TunnelDiagnostics::configuration_ms), 604'800'000},
      {"validation_ms", "windows", u64(&TunnelDiagnostics::validation_ms), 604'800'000},
      {"dco_failures", "windows", u32(&TunnelDiagnostics::dco_failures), 1'000'000},
      {"configured_ipv4_count", "windows", u32(&TunnelDiagnostics::configured_ipv4_count), 1'000},
      {"configured_ipv6_count", "windows", u32(&TunnelDiagnostics::configured_ipv6_count), 1'000},
      // Its bound is the field's largest value; one past it is below, through AddBoundedInteger.
      {"postconditions_mask", "windows", u32(&TunnelDiagnostics::postconditions_mask),
       4'294'967'295},
  };
  for (const Case& c : cases) {
    // Tries the bound and the number after it. For reconnect_count, 1'000'000 is written and
    // 1'000'001 is left out; it is not lowered to the bound.
    for (const uint64_t value : {c.bound, c.bound + 1}) {
      // The 32-bit setter would turn 4'294'967'296 into 0, which is a valid value and would be
      // written, so this round would test the wrong thing.
      if (value > UINT32_MAX && c.bound == UINT32_MAX) continue;
      CollectedSnapshot snapshot = OpenVpnSnapshot();
      c.set(snapshot.openvpn_tunnel, value);
      const TypedValueMap reply = BuildSnapshotMap(snapshot);
      const TypedValueMap& section = Section(reply, c.section);
      const TypedValue* written = codec::Find(section, c.key);
      if (value == c.bound) {
        ASSERT_NE(written, nullptr) << c.key;
        // Numbers go out as int64 also when the field has 32 bits. The bounds in the table all
        // fit, so the cast keeps the value.
        EXPECT_EQ(*written, TypedValue(static_cast<int64_t>(value))) << c.key;
      } else {
        EXPECT_EQ(written, nullptr) << c.key << " at " << value;
      }
    }
  }

  // Calls the helper directly with a 64-bit value, which no 32-bit field can hold. One past the
  // bound and an absent value add nothing, while zero is added, so one entry remains.
  TypedValueMap map;
  AddBoundedInteger(map, "postconditions_mask", uint64_t{4'294'967'296}, 4'294'967'295);
  AddBoundedInteger(map, "absent", std::nullopt, 10);
  AddBoundedInteger(map, "zero", uint64_t{0}, 10);
  EXPECT_EQ(map, (TypedValueMap{{"zero", int64_t{0}}}));
}

TEST(BuildSnapshotMap, IpFamiliesNameTheFamiliesWithAddresses) {
  struct Case {
    std::optional<uint32_t> ipv4;
    std::optional<uint32_t> ipv6;
    std::optional<TypedValueList> families;
  };
  // A family is named when its count is there and above zero. Two missing counts and two zeros
  // give the same result: no key, rather than an empty list. In the last row 5'000 is past the
  // count's bound of 1'000, but the family is still named.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {0, 0, std::nullopt},
      {2, std::nullopt, TypedValueList{"ipv4"}},
      {0, 1, TypedValueList{"ipv6"}},
      {1, 1, TypedValueList{"ipv4", "ipv6"}},
      {5'000, 0, TypedValueList{"ipv4"}},  // the count itself is out of bounds and left out
  };
  for (const Case& c : cases) {
    CollectedSnapshot snapshot = OpenVpnSnapshot();
    snapshot.openvpn_tunnel.configured_ipv4_count = c.ipv4;
    snapshot.openvpn_tunnel.configured_ipv6_count = c.ipv6;
    const TypedValueMap reply = BuildSnapshotMap(snapshot);
    const TypedValue* families = codec::Find(Section(reply, "snapshot"), "ip_families");
    // Stops at a mismatch, so that the optional is not read below when a key turns up that the row
    // does not expect.
    ASSERT_EQ(families != nullptr, c.families.has_value());
    if (families != nullptr) {
      EXPECT_EQ(*families, TypedValue(*c.families));
    }
  }
}

TEST(BuildSnapshotMap, WithoutAnActiveTunnelOnlyTheRuntimeAndDriverAreReported) {
  CollectedSnapshot snapshot = OwnedSnapshot();
  // Both fields are set while `active` stays false, to show that a tick or an age alone does not
  // bring the tunnel's facts into the reply.
  snapshot.openvpn_tunnel.activity_tick = 1;  // tried once, nothing left to describe
  snapshot.openvpn_tunnel.freshness_ms = 10;
  snapshot.driver_availability = CheckResult::kSkipped;
  snapshot.driver_version = "2.3.1";
  // The protocol is "unknown", although SelectedProtocol answers WireGuard when nothing is
  // protected or active: that default must not be reported as a fact. The clean-up, configuration
  // and network checks are missing altogether, as they describe a tunnel. The driver's check and
  // version do not depend on one and stay.
  const TypedValueMap expected = {
      {"runtime", TypedValueMap{{"presence", "present"},
                                {"cleanup_eligible", false},
                                {"protocol", "unknown"},
                                {"owned_by_another_user", false}}},
      {"snapshot", TypedValueMap{{"owned_by_another_user", false}}},
      {"checks", Checks({{"service_availability", "passed"},
                         {"kill_switch", "skipped"},
                         {"tunnel_connection", "unknown"},
                         {"driver_availability", "skipped"}})},
      {"windows", TypedValueMap{}},
      {"environment", TypedValueMap{{"driver_version", "2.3.1"}}},
  };
  EXPECT_EQ(BuildSnapshotMap(snapshot), expected);
}

TEST(BuildSnapshotMap, PresenceUnknownOrAbsentReportsNoRuntimeFacts) {
  struct Case {
    std::string_view name;
    bool present;
    bool presence_known;
    std::string_view presence;
    std::string_view result;
  };
  // presence_known is looked at first: a snapshot that says present without it is reported like
  // one that was never filled in. Only a known absence gives "absent" and turns the checks into
  // "skipped".
  constexpr Case kCases[] = {
      {"as Init makes it", false, false, "unknown", "unknown"},
      {"present but not known", true, false, "unknown", "unknown"},
      {"known absent", false, true, "absent", "skipped"},
  };
  for (const Case& c : kCases) {
    // Everything else filled in, to show none of it reaches the reply.
    CollectedSnapshot snapshot = OpenVpnSnapshot();
    snapshot.present = c.present;
    snapshot.presence_known = c.presence_known;
    snapshot.openvpn_tunnel.connected = true;
    snapshot.openvpn_protection = {.active = true, .kill_switch_verified = true,
                                   .phase = kTunnelPhase};
    snapshot.driver_version = "10.0.22621.1";
    snapshot.driver_availability = CheckResult::kPassed;
    // The keys for ownership, the driver's check and the "environment" section are missing here,
    // not merely "unknown". The three checks that remain carry the same word, and the kill switch
    // comes last, unlike in a reply for a runtime that is present.
    const TypedValueMap expected = {
        {"runtime", TypedValueMap{{"presence", c.presence},
                                  {"cleanup_eligible", false},
                                  {"protocol", "unknown"}}},
        {"snapshot", TypedValueMap{}},
        {"checks", Checks({{"service_availability", c.result},
                           {"tunnel_connection", c.result},
                           {"kill_switch", c.result}})},
        {"windows", TypedValueMap{}},
    };
    EXPECT_EQ(BuildSnapshotMap(snapshot), expected) << c.name;
  }
}

// What another account's caller may learn: that the runtime is there, that it is someone else's,
// and whether the kill switch holds. The protection's facts are kept, while the tunnel and driver
// facts set below must not show.
TEST(BuildSnapshotMap, RuntimeOwnedByAnotherAccountReportsNoTunnel) {
  CollectedSnapshot snapshot = OpenVpnSnapshot();
  snapshot.caller_owns_runtime = false;
  snapshot.owned_by_another_account = true;
  snapshot.openvpn_protection = {.active = true, .kill_switch_verified = true,
                                 .phase = kTunnelPhase};
  snapshot.openvpn_tunnel.connected = true;
  snapshot.driver_availability = CheckResult::kPassed;
  snapshot.driver_version = "10.0.22621.1";
  // The connection is "skipped" although the tunnel is connected in tunnel phase, and the protocol
  // is "unknown" although OpenVPN would be selected. A failed "permissions" check stands where the
  // driver's check would be, and there is no "environment" for the valid version.
  const TypedValueMap expected = {
      {"runtime", TypedValueMap{{"presence", "present"},
                                {"cleanup_eligible", false},
                                {"protocol", "unknown"},
                                {"owned_by_another_user", true}}},
      {"snapshot", TypedValueMap{{"owned_by_another_user", true}, {"kill_switch_verified", true}}},
      {"checks", Checks({{"service_availability", "passed"},
                         {"kill_switch", "passed"},
                         {"tunnel_connection", "skipped"},
                         {"permissions", "failed"}})},
      {"windows", TypedValueMap{}},
  };
  EXPECT_EQ(BuildSnapshotMap(snapshot), expected);
}

TEST(PendingSnapshotMap, IsAPresentRuntimeWithNothingProbed) {
  // Whether the caller owns the runtime makes no difference while nothing has been collected, so
  // both rounds expect the same map.
  for (const bool caller_owns : {false, true}) {
    // collection_pending sets this reply apart: the built replies in the tests above do not have
    // the key. The service itself is known to answer and passes, while the kill switch, the
    // connection and the driver are "unknown" until a collection has read them.
    const TypedValueMap expected_unowned = {
        {"runtime", TypedValueMap{{"presence", "present"},
                                  {"cleanup_eligible", false},
                                  {"protocol", "unknown"},
                                  {"owned_by_another_user", false},
                                  {"collection_pending", true}}},
        {"snapshot", TypedValueMap{{"owned_by_another_user", false}}},
        {"checks", Checks({{"service_availability", "passed"},
                           {"kill_switch", "unknown"},
                           {"tunnel_connection", "unknown"},
                           {"driver_availability", "unknown"}})},
        {"windows", TypedValueMap{}},
    };
    EXPECT_EQ(PendingSnapshotMap(caller_owns, false), expected_unowned) << caller_owns;
  }
  // Ownership is known before any collection, so a pending reply already refuses another account:
  // the connection is "skipped", not "unknown", and the "permissions" check has failed. The order
  // of the checks is that of the finished reply for such a caller.
  const TypedValueMap expected_other = {
      {"runtime", TypedValueMap{{"presence", "present"},
                                {"cleanup_eligible", false},
                                {"protocol", "unknown"},
                                {"owned_by_another_user", true},
                                {"collection_pending", true}}},
      {"snapshot", TypedValueMap{{"owned_by_another_user", true}}},
      {"checks", Checks({{"service_availability", "passed"},
                         {"kill_switch", "unknown"},
                         {"tunnel_connection", "skipped"},
                         {"permissions", "failed"}})},
      {"windows", TypedValueMap{}},
  };
  EXPECT_EQ(PendingSnapshotMap(false, true), expected_other);
}

// Reduces five results to one. A failure wins over an unknown, and a pass needs the adapter,
// routing and DNS to have passed along with at least one address family.
TEST(TunnelConfigurationResult, AggregatesTheFiveNetworkChecks) {
  constexpr CheckResult U = CheckResult::kUnknown;
  constexpr CheckResult S = CheckResult::kSkipped;
  constexpr CheckResult P = CheckResult::kPassed;
  constexpr CheckResult F = CheckResult::kFailed;
  // A number that names none of the four results. It must count as unknown and never as a pass.
  constexpr auto kOutOfRange = static_cast<CheckResult>(7);
  struct Case {
    std::string_view name;
    CheckResult adapter, ipv4, ipv6, routing, dns, expected;
  };
  // A skipped check is read differently by position. A skipped adapter makes the whole result
  // "skipped" even if the rest passed. Skipped routing or DNS makes it unknown. One skipped
  // address family is accepted when the other passed, but both skipped give unknown.
  constexpr Case kCases[] = {
      {"nothing expected", S, S, S, S, S, S},
      {"DNS skipped", P, P, S, P, S, U},
      {"everything there", P, P, S, P, P, P},
      {"IPv6 only", P, S, P, P, P, P},
      {"no address family", P, S, S, P, P, U},
      {"routing skipped", P, P, P, S, P, U},
      {"one failed", P, P, P, P, F, F},
      {"failed outranks unknown", U, F, P, P, P, F},
      {"one unknown", P, P, P, U, P, U},
      {"adapter skipped", S, P, P, P, P, S},
      {"a number outside the enum", P, kOutOfRange, P, P, P, U},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TunnelConfigurationResult(c.adapter, c.ipv4, c.ipv6, c.routing, c.dns), c.expected)
        << c.name;
  }
}

TEST(BuildSnapshotMap, TunnelConfigurationAndNetworkChecksComeFromTheSelectedTunnel) {
  CollectedSnapshot snapshot = OpenVpnSnapshot();
  TunnelDiagnostics& tunnel = snapshot.openvpn_tunnel;
  tunnel.adapter = CheckResult::kPassed;
  tunnel.ipv4 = CheckResult::kPassed;
  tunnel.ipv6 = CheckResult::kSkipped;
  tunnel.routing = CheckResult::kPassed;
  tunnel.dns = CheckResult::kSkipped;
  // DNS is the only thing that holds the result back here, as the next step shows by changing
  // nothing else. Building the reply as a temporary is fine because CheckResultIn returns its own
  // string.
  EXPECT_EQ(CheckResultIn(BuildSnapshotMap(snapshot), "tunnel_configuration"), "unknown");
  tunnel.dns = CheckResult::kPassed;
  const TypedValueMap reply = BuildSnapshotMap(snapshot);
  EXPECT_EQ(CheckResultIn(reply, "tunnel_configuration"), "passed");
  EXPECT_EQ(CheckResultIn(reply, "ipv4"), "passed");
  // Reported as skipped by itself, even though the combined result passes on the strength of IPv4.
  EXPECT_EQ(CheckResultIn(reply, "ipv6"), "skipped");
  EXPECT_EQ(CheckResultIn(reply, "routing"), "passed");
  EXPECT_EQ(CheckResultIn(reply, "dns"), "passed");
}

}  // namespace
}  // namespace kivovpn::snapshot
