// Test-only reach into the engine: the states a real session would leave (deferred clean-up, an
// owner, a recorded attempt) planted directly, so the stop, probe and log rules are tested
// without a tunnel.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "windows/runner/service/openvpn/openvpn_engine.h"

namespace kivovpn::openvpn::testing {

class OpenVpnEngineTesting {
 public:
  // As a stop that left deferred steps behind.
  static void PlantPendingCleanup(OpenVpnEngine& engine,
                                  std::shared_ptr<network::CommandControl> control) {
    const std::lock_guard lock(engine.mutex_);
    engine.pending_cleanup_ = std::move(control);
  }
  // As a connect that got past the previous session's stop.
  static void SetSessionOwner(OpenVpnEngine& engine, std::string sid) {
    const std::lock_guard lock(engine.mutex_);
    engine.session_owner_ = std::move(sid);
  }
  // As a connect's attempt snapshot (also written to the log).
  static void RecordAttempt(OpenVpnEngine& engine, const AttemptOutcome& outcome) {
    const std::lock_guard lock(engine.mutex_);
    const network::CommandControl control;
    engine.WriteAttemptSnapshot(network::EngineProgressSnapshot{}, control, outcome);
  }
};

}  // namespace kivovpn::openvpn::testing
