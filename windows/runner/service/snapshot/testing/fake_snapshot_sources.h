// Snapshot sources a test scripts: what each read gives, which probes ran and how, and a module
// lock that the WireGuard probe and its currency check only try, as the real module does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "windows/runner/service/snapshot/snapshot_sources.h"

namespace kivovpn::snapshot::testing {

class FakeSnapshotSources final : public SnapshotSources {
 public:
  // The descriptions the reads give in turn; the last one repeats.
  std::vector<protection::FilteringDiagnostics> descriptions{Verified(1)};
  TunnelDiagnostics wireguard;
  TunnelDiagnostics openvpn;
  network::DcoDriverStatus driver{network::CheckResult::kPassed, "1.2.3.4"};
  bool protection_current = true;
  bool wireguard_current = true;
  bool openvpn_current = true;
  int failing_reads = 0;  // so many reads throw before the next one answers
  // The WireGuard module's lock: a test that holds it is a connect under way.
  std::mutex wireguard_module;

  // What the collector asked, in order: "describe", "wireguard skip|probe",
  // "openvpn shallow|deep", "driver".
  std::vector<std::string> calls;
  int reads = 0;

  static protection::FilteringDiagnostics Verified(uint64_t generation) {
    protection::FilteringDiagnostics description;
    description.verified = true;
    description.generation = generation;
    return description;
  }

  protection::FilteringDiagnostics DescribeForDiagnostics() override {
    calls.emplace_back("describe");
    const size_t read = static_cast<size_t>(reads++);
    if (failing_reads > 0) {
      --failing_reads;
      throw std::runtime_error("description unreadable");
    }
    return descriptions[std::min(read, descriptions.size() - 1)];
  }
  bool IsSnapshotCurrent(const protection::FilteringDiagnostics& /*description*/) override {
    return protection_current;
  }
  void ProbeWireGuardForDiagnostics(TunnelDiagnostics& out, std::string_view /*caller_sid*/,
                                    wireguard::NetworkChecks checks) override {
    calls.emplace_back(checks == wireguard::NetworkChecks::kProbe ? "wireguard probe"
                                                                  : "wireguard skip");
    const std::unique_lock lock(wireguard_module, std::try_to_lock);
    out = lock.owns_lock() ? wireguard : TunnelDiagnostics::Init();
  }
  bool IsWireGuardProbeCurrent(std::string_view /*caller_sid*/,
                               const TunnelDiagnostics& record) override {
    if (!record.active) return true;
    const std::unique_lock lock(wireguard_module, std::try_to_lock);
    return lock.owns_lock() && wireguard_current;
  }
  void ProbeOpenVpnForDiagnostics(TunnelDiagnostics& out, std::string_view /*caller_sid*/,
                                  openvpn::OpenVpnProbeDepth depth) override {
    calls.emplace_back(depth == openvpn::OpenVpnProbeDepth::kDeep ? "openvpn deep"
                                                                   : "openvpn shallow");
    out = openvpn;
  }
  bool IsOpenVpnProbeCurrent(std::string_view /*caller_sid*/,
                             const TunnelDiagnostics& record) override {
    return !record.active || openvpn_current;
  }
  network::DcoDriverStatus QueryDcoDriverStatus() override {
    calls.emplace_back("driver");
    return driver;
  }
};

}  // namespace kivovpn::snapshot::testing
