// How far an engine session got, as its transport reports it: the peer became ready, packets
// sent and received. Counted by the thread that runs the session, read by the diagnostics.
#pragma once

#include <cstdint>
#include <mutex>

namespace kivovpn::network {

// The highest stage reached once the peer is ready.
inline constexpr uint32_t kEngineStagePeerReady = 2;
// Every counter stops here.
inline constexpr uint32_t kEngineCounterCap = 1000000;

struct EngineProgress {
  std::mutex mutex;  // guards every field below
  bool peer_ready = false;
  uint32_t send_attempts = 0;
  uint32_t sends_completed = 0;
  uint32_t sends_failed = 0;
  uint32_t packets_received = 0;
  uint32_t highest_stage = 0;
};

}  // namespace kivovpn::network
