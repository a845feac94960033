// How far an engine session got: what its transport reports (the peer became ready, packets sent
// and received), the engine's events (the last one, the reconnections, the stage reached) and the
// first and last error codes recorded. Written by the thread that runs the session, read by the
// connect, the log lines and the diagnostics.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace kivovpn::network {

// The stages of a session, only ever raised.
inline constexpr uint32_t kEngineStageStarting = 0;
inline constexpr uint32_t kEngineStageAdapterOpen = 1;
inline constexpr uint32_t kEngineStagePeerReady = 2;
inline constexpr uint32_t kEngineStagePacketReceived = 3;
inline constexpr uint32_t kEngineStageTlsActive = 4;
inline constexpr uint32_t kEngineStageAssignIp = 5;
inline constexpr uint32_t kEngineStageAddRoutes = 6;
inline constexpr uint32_t kEngineStageConnected = 7;
// Every counter stops here.
inline constexpr uint32_t kEngineCounterCap = 1000000;

// The names are fixed texts (event names, the status vocabulary's diagnostic names), never owned
// copies.
struct EngineProgressSnapshot {
  bool peer_ready = false;
  uint32_t send_attempts = 0;
  uint32_t sends_completed = 0;
  uint32_t sends_failed = 0;
  uint32_t packets_received = 0;
  uint32_t reconnects = 0;
  uint32_t highest_stage = kEngineStageStarting;
  std::string_view last_event = "none";
  std::string_view first_error = "none";
  std::string_view last_error = "none";
};

struct EngineProgress : EngineProgressSnapshot {
  std::mutex mutex;  // guards every field

  // Both with the mutex held.
  void RaiseStageLocked(uint32_t stage) {
    if (highest_stage < stage) highest_stage = stage;
  }
  static void CountCapped(uint32_t& counter) {
    if (counter < kEngineCounterCap) ++counter;
  }
};

// All fields at once, under the record's mutex.
EngineProgressSnapshot CopyEngineProgress(EngineProgress& progress);

// A known engine event: becomes the last event, raises the stage (CONNECTING 3, GET_CONFIG and
// AUTH_PENDING 4, ASSIGN_IP 5, ADD_ROUTES 6, CONNECTED 7) and counts RECONNECTING. Names outside
// the engine's event list change nothing.
void RecordEngineEvent(EngineProgress& progress, std::string_view name);

// The stage raised to `stage` (never lowered), under the record's mutex.
void RaiseEngineStage(EngineProgress& progress, uint32_t stage);

}  // namespace kivovpn::network
