// Test-only reach into the engine: the states a real session would leave (deferred clean-up, an
// owner, a recorded attempt) planted directly, so the stop, probe and log rules are tested
// without a tunnel.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/service/network/tunnel_expectation_slot.h"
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
  // The engine mutex, held as long as the caller keeps the lock (as an operation holds it).
  static std::unique_lock<std::mutex> LockEngine(OpenVpnEngine& engine) {
    return std::unique_lock<std::mutex>(engine.mutex_);
  }
  // As a connect whose session came up and whose setup published `dns_servers` on the adapter
  // `index`. The session has no worker and no transport: the server never sends it anything.
  static void PlantConnectedSession(OpenVpnEngine& engine,
                                    const std::vector<std::string>& dns_servers, uint32_t index) {
    const std::lock_guard lock(engine.mutex_);
    auto session = std::make_unique<Client>(
        SessionEnvironment{engine.env_.clock, engine.status_, engine.env_.protection, {}},
        protection::NetworkProtectionSettings{});
    network::PublishTunnelNetworkExpectation(session->expectation_slot(), {"10.8.0.2/24"}, {},
                                             dns_servers, index, "", index, 0);
    session->flags().connected = true;
    engine.session_ = std::move(session);
  }
  // As a connect's attempt snapshot (also written to the log).
  static void RecordAttempt(OpenVpnEngine& engine, const AttemptOutcome& outcome) {
    const std::lock_guard lock(engine.mutex_);
    const network::CommandControl control;
    engine.WriteAttemptSnapshot(network::EngineProgressSnapshot{}, control, outcome);
  }
};

}  // namespace kivovpn::openvpn::testing
