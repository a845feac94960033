/*
 * Builds one snapshot for one caller in a single pass. CollectSnapshot records who owns the
 * runtime, reads the protection description, has the sources fill the tunnel records unless
 * another account owns the runtime, and reads the description again to see whether the first read
 * still held. The order matters: the choice of protocol, and with it the driver query, rests on
 * the protections and tunnel records gathered before it.
 */
#include "windows/runner/service/snapshot/collect_snapshot.h"

namespace kivovpn::snapshot {
namespace {

ProtocolProtection WireGuardProtection(const protection::FilteringDiagnostics& description) {
  return {description.wireguard_active, description.wireguard_kill_switch,
          description.wireguard_phase};
}

ProtocolProtection OpenVpnProtection(const protection::FilteringDiagnostics& description) {
  return {description.openvpn_active, description.openvpn_kill_switch, description.openvpn_phase};
}

}  // namespace

CollectedSnapshot CollectSnapshot(const SnapshotRequest& request, SnapshotSources& sources,
                                  const platform::Clock& clock) {
  CollectedSnapshot snapshot = CollectedSnapshot::Init();
  snapshot.collected_at = clock.NowMs();
  snapshot.present = true;
  snapshot.presence_known = true;
  snapshot.caller_owns_runtime = request.flag_a;
  snapshot.owned_by_another_account = request.flag_b;

  snapshot.protection_description = sources.DescribeForDiagnostics();
  const protection::FilteringDiagnostics& first = snapshot.protection_description;
  snapshot.protection_consistent = first.verified;
  snapshot.wireguard_protection = WireGuardProtection(first);
  snapshot.openvpn_protection = OpenVpnProtection(first);

  // Another account's tunnels are not this caller's to see; only the runtime's owner gets the
  // network checks.
  if (!request.flag_b) {
    sources.ProbeWireGuardForDiagnostics(
        snapshot.wireguard_tunnel, request.key,
        request.flag_a ? wireguard::NetworkChecks::kProbe : wireguard::NetworkChecks::kSkip);
    sources.ProbeOpenVpnForDiagnostics(
        snapshot.openvpn_tunnel, request.key,
        request.flag_a ? openvpn::OpenVpnProbeDepth::kDeep : openvpn::OpenVpnProbeDepth::kShallow);
    // Must follow both probes, because SelectedProtocol looks at the tunnel records; asked
    // earlier, it would judge unprobed ones.
    if (SelectedProtocol(snapshot) == protection::VpnProtocol::kOpenVpn) {
      network::DcoDriverStatus driver = sources.QueryDcoDriverStatus();
      snapshot.driver_availability = driver.state;
      snapshot.driver_version = std::move(driver.version_text);
    }
    // A WireGuard tunnel needs no ovpn-dco driver.
    if (snapshot.wireguard_tunnel.connected && !snapshot.openvpn_protection.active) {
      // This can replace the state just queried: with no protections active and an OpenVPN tunnel
      // tried last, OpenVPN is selected, yet a connected WireGuard tunnel still yields passed.
      snapshot.driver_availability = network::CheckResult::kPassed;
    }
  }

  // A protection change while the tunnels were probed makes the two reads disagree.
  const protection::FilteringDiagnostics second = sources.DescribeForDiagnostics();
  // Verified reads with generations 7 and then 8 keep the snapshot but mark its protection
  // inconsistent.
  snapshot.protection_consistent =
      snapshot.protection_consistent && second.verified && second.generation == first.generation;
  return snapshot;
}

}  // namespace kivovpn::snapshot
