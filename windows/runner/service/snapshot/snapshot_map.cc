/*
 * Turns a collected snapshot into the reply map. BuildReply settles whether a runtime answered,
 * AddPresentRuntime adds the ownership, kill switch and driver parts, and AddSelectedTunnel adds
 * what concerns the selected tunnel; they all write into one SnapshotReply, which ToMap converts
 * at the end. The protection in force is worked out once and passed down, so the kill switch,
 * connection and clean-up verdicts rest on the same record. When the two protection reads
 * disagreed, verdicts that depend on them become unknown instead of being guessed.
 */
#include "windows/runner/service/snapshot/snapshot_map.h"

#include <utility>

#include "windows/runner/common/diagnostic_words/openvpn_status_words.h"
#include "windows/runner/service/snapshot/snapshot_vocabulary.h"

namespace kivovpn::snapshot {
namespace {

using codec::TypedValueList;
using codec::TypedValueMap;
using network::CheckResult;
using protection::ProtectionPhase;
using protection::VpnProtocol;

constexpr uint64_t kMaxByteCount = (uint64_t{1} << 53) - 1;  // exact in a double on the client
constexpr uint64_t kMaxEventCount = 1'000'000;
constexpr uint64_t kMaxAddressCount = 1'000;
constexpr uint64_t kMaxMask = 0xFFFF'FFFF;
// The code of a handshake check whose peer did not answer the probe's nudge.
constexpr char kUnansweredCode[] = "wireguard_handshake_timeout";

// A failed check with the code that names its fault.
void AddFailedCheck(TypedValueList& checks, std::string_view id, std::string_view code) {
  checks.emplace_back(TypedValueMap{
      {"id", id}, {"result", network::CheckResultWord(CheckResult::kFailed)}, {"code", code}});
}

// The phase is kept as a plain number, so the enum is cast for the comparison and a number outside
// it simply matches no phase.
bool IsPhase(const ProtocolProtection& protection, ProtectionPhase phase) {
  return protection.phase == static_cast<uint32_t>(phase);
}

// The protection in force: OpenVPN's before WireGuard's, none when neither is active.
const ProtocolProtection* ProtectionInForce(const CollectedSnapshot& snapshot) {
  if (snapshot.openvpn_protection.active) return &snapshot.openvpn_protection;
  if (snapshot.wireguard_protection.active) return &snapshot.wireguard_protection;
  return nullptr;
}

// Besides returning the result, this writes "kill_switch_verified" into the reply, but only when
// the description is consistent and a protection is in force. A missing key therefore means there
// was nothing to report, while false means a protection is in force without a verified kill
// switch, which counts as skipped, not failed.
CheckResult KillSwitchResult(const CollectedSnapshot& snapshot, const ProtocolProtection* in_force,
                             SnapshotReply& reply) {
  if (!snapshot.protection_consistent) return CheckResult::kUnknown;
  if (in_force == nullptr) return CheckResult::kSkipped;
  reply.snapshot.insert_or_assign("kill_switch_verified", in_force->kill_switch_verified);
  return in_force->kill_switch_verified ? CheckResult::kPassed : CheckResult::kSkipped;
}

// The protection phase is weighed before the tunnel itself. A connected tunnel passes in tunnel
// phase, but the same tunnel fails when the protection is only prepared or none is in force.
CheckResult TunnelConnectionResult(const CollectedSnapshot& snapshot,
                                   const TunnelDiagnostics& tunnel,
                                   const ProtocolProtection* in_force) {
  if (!snapshot.protection_consistent) return CheckResult::kUnknown;
  if (in_force != nullptr && IsPhase(*in_force, ProtectionPhase::kTunnel)) {
    return tunnel.connected ? CheckResult::kPassed : CheckResult::kFailed;
  }
  // A tunnel without its protections in tunnel phase is one the protections do not cover.
  if (tunnel.connected) return CheckResult::kFailed;
  // With no tunnel up, silence is a fault only if someone expects one: the runtime's owner gets
  // failed, and so does any caller while a protection is in force; otherwise the check is skipped.
  const bool expected = snapshot.caller_owns_runtime || in_force != nullptr;
  return expected ? CheckResult::kFailed : CheckResult::kSkipped;
}

// A code without a canonical word is left out, so the raw engine text never reaches the reply by
// this path.
void AddOpenVpnError(TypedValueMap& map, std::string_view key, std::string_view code) {
  if (const auto word = CanonicalOpenVpnError(code)) map.insert_or_assign(key, *word);
}

void AddOpenVpnDetails(const TunnelDiagnostics& tunnel, TypedValueMap& windows) {
  windows.insert_or_assign("dco_enabled", tunnel.dco_enabled);
  AddBoundedInteger(windows, "engine_connect_ms", tunnel.engine_connect_ms, kMaxReportedDurationMs);
  AddBoundedInteger(windows, "configuration_ms", tunnel.configuration_ms, kMaxReportedDurationMs);
  AddBoundedInteger(windows, "validation_ms", tunnel.validation_ms, kMaxReportedDurationMs);
  AddBoundedInteger(windows, "dco_failures", tunnel.dco_failures, kMaxEventCount);
  AddBoundedInteger(windows, "postconditions_mask", tunnel.postconditions_mask, kMaxMask);
  AddOpenVpnError(windows, "first_error", tunnel.first_error);
  AddOpenVpnError(windows, "last_error", tunnel.last_error);
}

// The selected tunnel's sections and checks, from "tunnel_connection" up to the network checks.
void AddSelectedTunnel(const CollectedSnapshot& snapshot, const ProtocolProtection* in_force,
                       SnapshotReply& reply) {
  const VpnProtocol protocol = SelectedProtocol(snapshot);
  const TunnelDiagnostics& tunnel = SelectedTunnel(snapshot);
  // Without an active record there is nothing to describe, so the reply gets neither a protocol
  // nor a clean-up state, and the connection is unknown rather than failed.
  if (!tunnel.active) {
    AddSnapshotCheck(reply.checks, "tunnel_connection", CheckResult::kUnknown);
    return;
  }
  const bool consistent = snapshot.protection_consistent;
  reply.runtime.insert_or_assign("protocol",
                                 protocol == VpnProtocol::kWireGuard ? "wireguard" : "openvpn");

  // A clean-up is worth offering to the owner when one failed, or when a failed attempt left the
  // kill switch prepared with no tunnel.
  const bool stranded_by_attempt = tunnel.attempt_failed && !tunnel.connected && consistent &&
                                   in_force != nullptr &&
                                   IsPhase(*in_force, ProtectionPhase::kPrepared);
  const bool cleanup_eligible =
      snapshot.caller_owns_runtime && (tunnel.cleanup_failed || stranded_by_attempt);
  reply.runtime.insert_or_assign("cleanup_eligible", cleanup_eligible);

  const std::string_view reported_state = CanonicalCleanupState(tunnel.cleanup_state);
  // The module's word alone is not enough: the protection reads must agree and neither protocol
  // may still be protected. If the module says completed while OpenVPN's protection is active, the
  // state becomes "pending"; if the reads disagreed, it becomes unknown.
  const bool verified_clean = reported_state == kStateCompleted && consistent &&
                              !snapshot.wireguard_protection.active &&
                              !snapshot.openvpn_protection.active;
  std::string_view cleanup_state = reported_state;
  if (reported_state == kStateCompleted && !verified_clean) {
    // Protections still in force mean the clean-up has not finished, whatever the module says.
    cleanup_state = consistent ? "pending" : kStateUnknown;
  }
  reply.snapshot.insert_or_assign("phase", CanonicalAttemptPhase(tunnel.phase));
  reply.snapshot.insert_or_assign("cleanup_state", cleanup_state);

  AddBoundedInteger(reply.snapshot, "freshness_ms", tunnel.freshness_ms, kMaxReportedDurationMs);
  AddBoundedInteger(reply.snapshot, "connection_duration_ms", tunnel.connection_duration_ms,
                    kMaxReportedDurationMs);
  AddBoundedInteger(reply.snapshot, "handshake_age_ms", tunnel.handshake_age_ms,
                    kMaxReportedDurationMs);
  AddBoundedInteger(reply.snapshot, "bytes_sent", tunnel.bytes_sent, kMaxByteCount);
  AddBoundedInteger(reply.snapshot, "bytes_received", tunnel.bytes_received, kMaxByteCount);
  AddBoundedInteger(reply.snapshot, "reconnect_count", tunnel.reconnect_count, kMaxEventCount);

  // Tested before TunnelConnectionResult, so an unanswered session fails with its code even in
  // tunnel phase, where being connected would pass, or when the protection reads disagreed.
  if (protocol == VpnProtocol::kOpenVpn && tunnel.connected && tunnel.unanswered) {
    // The session is up but its server sent nothing back within the wait: the engine's own word
    // for a server that does not answer names the fault.
    AddFailedCheck(reply.checks, "tunnel_connection", openvpn::kNoServerResponse);
  } else {
    AddSnapshotCheck(reply.checks, "tunnel_connection",
                     TunnelConnectionResult(snapshot, tunnel, in_force));
  }
  // The order of these tests sets the priority. An eligible clean-up whose state is unknown
  // reports failed, not unknown, and a "pending" state with nothing eligible stays skipped.
  CheckResult cleanup = CheckResult::kSkipped;
  if (verified_clean) {
    cleanup = CheckResult::kPassed;
  } else if (cleanup_eligible) {
    cleanup = CheckResult::kFailed;
  } else if (cleanup_state == kStateUnknown) {
    cleanup = CheckResult::kUnknown;
  }
  AddSnapshotCheck(reply.checks, "cleanup", cleanup);
  // No handshake age means no handshake check at all. An age above the reporting bound, such as
  // 604,800,001 ms, is missing from the snapshot section but still produces a check here.
  if (tunnel.unanswered && tunnel.handshake_age_ms) {
    // The peer answered nothing within the wait: WireGuard's own word for it names the fault.
    AddFailedCheck(reply.checks, "handshake", kUnansweredCode);
  } else if (tunnel.handshake_age_ms) {
    AddSnapshotCheck(reply.checks, "handshake", CheckResult::kPassed);
  }
  AddSnapshotCheck(reply.checks, "tunnel_configuration",
                   TunnelConfigurationResult(tunnel.adapter, tunnel.ipv4, tunnel.ipv6,
                                             tunnel.routing, tunnel.dns));
  AddSnapshotCheck(reply.checks, "ipv4", tunnel.ipv4);
  AddSnapshotCheck(reply.checks, "ipv6", tunnel.ipv6);
  AddSnapshotCheck(reply.checks, "routing", tunnel.routing);
  AddSnapshotCheck(reply.checks, "dns", tunnel.dns);

  TypedValueList families;
  // An absent count is treated as zero, so a family is listed only when an address was configured.
  // The test ignores the reporting bound: 1,001 addresses still list the family, though the count
  // itself is dropped below.
  if (tunnel.configured_ipv4_count.value_or(0) != 0) families.emplace_back("ipv4");
  if (tunnel.configured_ipv6_count.value_or(0) != 0) families.emplace_back("ipv6");
  if (!families.empty()) reply.snapshot.insert_or_assign("ip_families", std::move(families));

  AddBoundedInteger(reply.windows, "configured_ipv4_count", tunnel.configured_ipv4_count,
                    kMaxAddressCount);
  AddBoundedInteger(reply.windows, "configured_ipv6_count", tunnel.configured_ipv6_count,
                    kMaxAddressCount);
  if (protocol == VpnProtocol::kOpenVpn) AddOpenVpnDetails(tunnel, reply.windows);
}

// The checks and sections of a runtime that answered.
void AddPresentRuntime(const CollectedSnapshot& snapshot, SnapshotReply& reply) {
  reply.runtime.insert_or_assign("owned_by_another_user", snapshot.owned_by_another_account);
  reply.snapshot.insert_or_assign("owned_by_another_user", snapshot.owned_by_another_account);
  AddSnapshotCheck(reply.checks, "service_availability", CheckResult::kPassed);
  const ProtocolProtection* in_force = ProtectionInForce(snapshot);
  // Runs before the ownership test, so a caller who does not own the runtime still learns the kill
  // switch result.
  AddSnapshotCheck(reply.checks, "kill_switch", KillSwitchResult(snapshot, in_force, reply));

  // Stops before the tunnel and driver parts, which the collector does not probe for such a
  // caller; the failed permissions check tells the client why they are missing.
  if (snapshot.owned_by_another_account) {
    AddSnapshotCheck(reply.checks, "tunnel_connection", CheckResult::kSkipped);
    AddSnapshotCheck(reply.checks, "permissions", CheckResult::kFailed);
    return;
  }
  AddSelectedTunnel(snapshot, in_force, reply);
  AddSnapshotCheck(reply.checks, "driver_availability", snapshot.driver_availability);
  // The version is reported only if its text passes this test; the availability check above is
  // added either way.
  if (IsDriverVersionText(snapshot.driver_version)) {
    reply.environment.insert_or_assign("driver_version", snapshot.driver_version);
  }
}

// Passing presence_known on lets the reply tell a runtime known to be absent from one whose
// presence could not be established.
SnapshotReply BuildReply(const CollectedSnapshot& snapshot) {
  if (!snapshot.presence_known || !snapshot.present) {
    return NoRuntimeSnapshotReply(snapshot.presence_known);
  }
  SnapshotReply reply = StartSnapshotReply("present");
  AddPresentRuntime(snapshot, reply);
  return reply;
}

}  // namespace

codec::TypedValueMap BuildSnapshotMap(const CollectedSnapshot& snapshot) {
  return BuildReply(snapshot).ToMap();
}

// Goes through the same builder as a finished snapshot, so both replies share one shape. The
// consistency flag keeps its default of false here, which makes the kill switch check unknown.
codec::TypedValueMap PendingSnapshotMap(bool caller_owns_runtime, bool owned_by_another_account) {
  CollectedSnapshot snapshot = CollectedSnapshot::Init();
  snapshot.present = true;
  snapshot.presence_known = true;
  snapshot.caller_owns_runtime = caller_owns_runtime;
  snapshot.owned_by_another_account = owned_by_another_account;
  SnapshotReply reply = BuildReply(snapshot);
  reply.runtime.insert_or_assign("collection_pending", true);
  return std::move(reply).ToMap();
}

// A value equal to the bound is written. A missing or larger one leaves the map untouched,
// including an entry already stored under the key.
void AddBoundedInteger(codec::TypedValueMap& map, std::string_view key,
                       std::optional<uint64_t> value, uint64_t bound) {
  if (!value || *value > bound) return;
  // Every bound fits a signed 64-bit integer, so the value does too.
  map.insert_or_assign(key, static_cast<int64_t>(*value));
}

// The worst news wins: any failed check fails the whole, then any unknown one makes it unknown.
// For example, adapter, IPv4, routing and DNS passed with IPv6 skipped gives passed; the same with
// DNS skipped gives unknown.
network::CheckResult TunnelConfigurationResult(network::CheckResult adapter,
                                               network::CheckResult ipv4, network::CheckResult ipv6,
                                               network::CheckResult routing,
                                               network::CheckResult dns) {
  // A number outside the enum counts as unknown, as its word says.
  const auto read = [](CheckResult result) {
    // Relies on kFailed being the highest enumerator; one added after it would be read as unknown
    // here.
    return result <= CheckResult::kFailed ? result : CheckResult::kUnknown;
  };
  adapter = read(adapter);
  ipv4 = read(ipv4);
  ipv6 = read(ipv6);
  routing = read(routing);
  dns = read(dns);
  const CheckResult all[] = {adapter, ipv4, ipv6, routing, dns};
  const auto any = [&](CheckResult wanted) {
    for (const CheckResult result : all) {
      if (result == wanted) return true;
    }
    return false;
  };
  if (any(CheckResult::kFailed)) return CheckResult::kFailed;
  if (any(CheckResult::kUnknown)) return CheckResult::kUnknown;
  // A skipped adapter settles the result even if the other checks passed.
  if (adapter == CheckResult::kSkipped) return CheckResult::kSkipped;
  // One passed address family is enough, since failed and unknown ones have already returned
  // above.
  const bool addressed = ipv4 == CheckResult::kPassed || ipv6 == CheckResult::kPassed;
  if (!addressed || routing != CheckResult::kPassed) return CheckResult::kUnknown;
  if (dns == CheckResult::kPassed) return CheckResult::kPassed;
  return CheckResult::kUnknown;
}

}  // namespace kivovpn::snapshot
