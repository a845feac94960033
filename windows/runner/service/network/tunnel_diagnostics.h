// What a diagnostics snapshot tells of one VPN protocol's tunnel: when its module last tried,
// whether the tunnel is up, its clean-up, its traffic and timings, and the network checks. Below
// both tunnel modules, which fill it, and the snapshot, which reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "windows/runner/common/diagnostic_words/check_result.h"
#include "windows/runner/service/network/tunnel_network_expectation.h"

namespace kivovpn::snapshot {

// The clean-up and phase words the reply carries.
inline constexpr char kStateUnknown[] = "unknown";
inline constexpr char kStateCompleted[] = "completed";
inline constexpr char kStateFailed[] = "failed";
inline constexpr char kStateNotRequested[] = "not_requested";

// A default-made record is the empty one: numbers zero or absent, both state words "unknown",
// error texts empty, every network check skipped.
struct TunnelDiagnostics {
  uint64_t activity_tick = 0;   // tick count of the module's last connection attempt, 0: none
  uint64_t generation = 0;      // the module's request generation when probed
  uint64_t session_marker = 0;  // OpenVPN's expectation generation after a deep probe
  bool active = false;          // there is a tunnel (service or engine) to describe
  bool connected = false;
  // A nudge through the tunnel, which its peer must answer, got no reply: the tunnel carries
  // nothing, however recent its handshake or however up its session.
  bool unanswered = false;
  bool attempt_failed = false;
  bool cleanup_failed = false;
  std::string cleanup_state = kStateUnknown;
  std::string phase = kStateUnknown;
  std::optional<uint64_t> freshness_ms;
  std::optional<uint64_t> connection_duration_ms;
  std::optional<uint64_t> bytes_sent;
  std::optional<uint64_t> bytes_received;
  std::optional<uint64_t> handshake_age_ms;
  std::optional<uint64_t> engine_connect_ms;
  std::optional<uint64_t> configuration_ms;
  std::optional<uint64_t> validation_ms;
  std::optional<uint32_t> reconnect_count;
  std::optional<uint32_t> dco_failures;
  std::optional<uint32_t> postconditions_mask;
  bool dco_enabled = false;
  std::string first_error;
  std::string last_error;
  network::CheckResult adapter = network::CheckResult::kSkipped;
  network::CheckResult ipv4 = network::CheckResult::kSkipped;
  network::CheckResult ipv6 = network::CheckResult::kSkipped;
  network::CheckResult routing = network::CheckResult::kSkipped;
  network::CheckResult dns = network::CheckResult::kSkipped;
  std::optional<uint32_t> configured_ipv4_count;
  std::optional<uint32_t> configured_ipv6_count;

  static TunnelDiagnostics Init() { return {}; }
  bool operator==(const TunnelDiagnostics&) const = default;

  // The five checks and both counts from what the tunnel network probe found.
  void SetNetworkChecks(const network::TunnelNetworkObservation& observation) {
    adapter = observation.adapter;
    ipv4 = observation.ipv4_addresses;
    ipv6 = observation.ipv6_addresses;
    routing = observation.routes;
    dns = observation.dns;
    configured_ipv4_count = observation.ipv4_addresses_present;
    configured_ipv6_count = observation.ipv6_addresses_present;
  }
};

}  // namespace kivovpn::snapshot
