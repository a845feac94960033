// The broker's two reads of the adapter the tunnel service made: its index (the LUID stand-in),
// waited for, and its one peer's traffic and handshake counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::wireguard {

inline constexpr char kTunnelAdapterName[] = "KivoVPN";
inline constexpr uint64_t kAdapterOpenWaitMs = 5000;

// Seconds from 1601 to 1970, and 100-ns units per second: the handshake time's scale.
inline constexpr uint64_t kEpochDifferenceS = 11644473600ULL;
inline constexpr uint64_t kUnitsPerSecond = 10000000ULL;

// The peer's counters; the handshake time in 100-ns units since 1601 (0 while none completed).
struct PeerStatistics {
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint64_t last_handshake = 0;
};

// The adapter's non-zero index, trying every 100 ms or less until 5 s or `deadline` (0: none)
// have passed; empty when it never opened.
std::optional<uint32_t> OpenTunnelAdapter(const std::string& adapter_name, uint64_t deadline,
                                          const platform::Clock& clock, platform::Sleeper& sleeper);

// The counters of the adapter's one peer, which must have `server_public_key` (Base64), read from
// its device's control socket under `paths`; all zero while the adapter is down. Empty for a bad
// key, no adapter, another peer or more than one.
std::optional<PeerStatistics> ReadPeerHandshake(const platform::SystemPaths& paths,
                                                const std::string& adapter_name,
                                                std::string_view server_public_key);

// The machine's wall-clock time in the handshake time's units.
uint64_t SystemTimeUnits();

}  // namespace kivovpn::wireguard
