/*
 * Finds the tunnel's adapter by name and turns its peer's counters into the values the handshake
 * checks work with. Opening waits for an adapter that may not exist yet, whereas reading the peer
 * tries once and leaves repeats to the caller. Each call opens the adapter afresh and keeps no
 * state. Handshake times and the wall clock share one scale, so they can be compared directly.
 */
#include "windows/runner/service/wireguard/tunnel_adapter_reads.h"

#include <algorithm>
#include <chrono>

#include "windows/runner/common/wireguard_identity/wireguard_key.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/tunnel_adapter.h"
#include "windows/runner/service/wireguard/tunnel_configuration.h"

namespace kivovpn::wireguard {
namespace {

// 50 tries 100 ms apart match the 5 s wait, and they end the loop even if the clock stands still.
constexpr int kMaxOpenAttempts = 50;
constexpr uint64_t kOpenPollMs = 100;
constexpr uint64_t kNanosecondsPerUnit = 100;

}  // namespace

std::optional<uint32_t> OpenTunnelAdapter(const std::string& adapter_name, uint64_t deadline,
                                          const platform::Clock& clock,
                                          platform::Sleeper& sleeper) {
  uint64_t limit = clock.NowMs() + kAdapterOpenWaitMs;
  // The deadline is a time on the same clock, not a duration: at 10000 the limit is 15000, or
  // 12000 with a deadline of 12000.
  if (deadline != 0) limit = std::min(limit, deadline);
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    if (clock.NowMs() >= limit) break;
    uint32_t error = platform::kErrorSuccess;
    if (const auto adapter = platform::TunnelAdapter::Open(adapter_name, error)) {
      // Index 0 names no interface, so it is given up at once and not retried.
      if (adapter->Index() == 0) return std::nullopt;
      return adapter->Index();
    }
    // The last sleep is cut to the time left, so the wait does not overrun the limit.
    sleeper.SleepMs(std::min(platform::MsUntil(clock, limit), kOpenPollMs));
  }
  return std::nullopt;
}

std::optional<PeerStatistics> ReadPeerHandshake(const platform::SystemPaths& paths,
                                                const std::string& adapter_name,
                                                std::string_view server_public_key) {
  platform::WireGuardKey server{};
  if (!DecodeWireGuardKey(server_public_key, server)) return std::nullopt;
  uint32_t error = platform::kErrorSuccess;
  const auto adapter = platform::TunnelAdapter::Open(adapter_name, error);
  if (!adapter) return std::nullopt;
  platform::TunnelAdapterState state = platform::TunnelAdapterState::kDown;
  if (adapter->ReadState(state) != platform::kErrorSuccess) return std::nullopt;
  // Zero counters, not an empty result: a down adapter is a valid reading without a handshake.
  if (state == platform::TunnelAdapterState::kDown) return PeerStatistics{};
  platform::WireGuardDeviceState device;
  if (adapter->ReadDeviceState(paths.WireGuardControlFolder(), device) != platform::kErrorSuccess ||
      device.peers.size() != 1 || device.peers[0].public_key != server) {
    return std::nullopt;
  }
  const platform::WireGuardPeerState& peer = device.peers[0];
  PeerStatistics statistics{peer.tx_bytes, peer.rx_bytes, 0};
  // Both parts at zero mean no handshake; converting them would give the 1970 offset instead of 0.
  // One second and 250 ns become 116444736010000002.
  if (peer.last_handshake_sec != 0 || peer.last_handshake_nsec != 0) {
    statistics.last_handshake = (peer.last_handshake_sec + kEpochDifferenceS) * kUnitsPerSecond +
                                peer.last_handshake_nsec / kNanosecondsPerUnit;
  }
  return statistics;
}

uint64_t SystemTimeUnits() {
  using Units = std::chrono::duration<uint64_t, std::ratio<1, kUnitsPerSecond>>;
  const auto since_1970 =
      std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch());
  return kEpochDifferenceS * kUnitsPerSecond + since_1970.count();
}

}  // namespace kivovpn::wireguard
