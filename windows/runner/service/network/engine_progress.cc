/*
 * Keeps one session's progress record: events are looked up by name in a fixed table that gives
 * the stage each one raises, and callers take copies of the fields. Writers and readers lock the
 * record's own mutex, so a copy never mixes two updates. Stages only go up.
 */
#include "windows/runner/service/network/engine_progress.h"

#include <array>

namespace kivovpn::network {
namespace {

struct KnownEvent {
  std::string_view name;
  uint32_t stage;  // raised to; kEngineStageStarting raises nothing
};

// The engine's events the record keeps; others (INFO, the engine's own extras) are not progress.
constexpr std::array<KnownEvent, 21> kKnownEvents = {{
    {"RESOLVE", kEngineStageStarting},
    {"WAIT", kEngineStageStarting},
    {"WAIT_PROXY", kEngineStageStarting},
    {"CONNECTING", kEngineStagePacketReceived},
    {"GET_CONFIG", kEngineStageTlsActive},
    {"ASSIGN_IP", kEngineStageAssignIp},
    {"ADD_ROUTES", kEngineStageAddRoutes},
    {"CONNECTED", kEngineStageConnected},
    {"RECONNECTING", kEngineStageStarting},
    {"AUTH_PENDING", kEngineStageTlsActive},
    {"DISCONNECTED", kEngineStageStarting},
    {"PAUSE", kEngineStageStarting},
    {"RESUME", kEngineStageStarting},
    {"TRANSPORT_ERROR", kEngineStageStarting},
    {"TUN_ERROR", kEngineStageStarting},
    {"AUTH_FAILED", kEngineStageStarting},
    {"CERT_VERIFY_FAIL", kEngineStageStarting},
    {"TLS_ALERT_HANDSHAKE_FAILURE", kEngineStageStarting},
    {"TUN_SETUP_FAILED", kEngineStageStarting},
    {"CONNECTION_TIMEOUT", kEngineStageStarting},
    {"CLIENT_SETUP", kEngineStageStarting},
}};

}  // namespace

EngineProgressSnapshot CopyEngineProgress(EngineProgress& progress) {
  std::lock_guard lock(progress.mutex);
  // The cast copies the base part alone, since a mutex cannot be copied; the copy is finished
  // before the lock is released.
  return static_cast<const EngineProgressSnapshot&>(progress);
}

void RecordEngineEvent(EngineProgress& progress, std::string_view name) {
  for (const KnownEvent& known : kKnownEvents) {
    if (known.name != name) continue;
    // Locked only after a match, so an unknown name never waits for the mutex.
    std::lock_guard lock(progress.mutex);
    // The table's text, not the caller's: the record outlives the event.
    progress.last_event = known.name;
    progress.RaiseStageLocked(known.stage);
    // The stage stays where it was: a session that had reached 7 and reconnects once shows stage 7
    // with one reconnect.
    if (known.name == "RECONNECTING") EngineProgress::CountCapped(progress.reconnects);
    return;
  }
}

void RaiseEngineStage(EngineProgress& progress, uint32_t stage) {
  std::lock_guard lock(progress.mutex);
  progress.RaiseStageLocked(stage);
}

}  // namespace kivovpn::network
