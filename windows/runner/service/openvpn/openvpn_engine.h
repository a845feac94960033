// The OpenVPN engine of a serving run: one session at most, its worker thread, the connect with its
// 25-second wait, the stops and their deferred clean-up, reconnect from the saved request, the
// certificate request entry, the diagnostics probe and the two native log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/common/openvpn_identity/openvpn_identity.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/ovpn/client/transport_stats.h"
#include "windows/runner/ovpn/client/tun_setup.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/tunnel_diagnostics.h"
#include "windows/runner/service/network/tunnel_network_expectation.h"
#include "windows/runner/service/openvpn/openvpn_attempt_log.h"
#include "windows/runner/service/openvpn/openvpn_import_request.h"
#include "windows/runner/service/openvpn/openvpn_session.h"
#include "windows/runner/service/openvpn/openvpn_status.h"
#include "windows/runner/service/openvpn/saved_openvpn_request.h"
#include "windows/runner/service/protection/network_protection.h"

namespace kivovpn::openvpn {

inline constexpr uint64_t kConnectWaitMs = 25000;
inline constexpr uint64_t kStopWaitMs = 20000;
inline constexpr uint64_t kCleanupSnapshotIntervalMs = 5000;

// What the engine works with; everything outlives it.
struct OpenVpnEngineEnvironment {
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  protection::NetworkProtection& protection;
  // The caller's secure store and native diagnostic files (both follow the thread's caller).
  const secure_store::SecureStore& store;
  const native_diagnostics::NativeDiagnostics& diagnostics;
  const native_diagnostics::UtcClock& utc_clock;
  dispatch::CallerAccountSource& caller;
  // The data-channel-offload driver: usable (installing it when needed), and a pending restart.
  std::function<bool()> ensure_dco_driver;
  std::function<bool()> is_dco_restart_pending;
  // A session's adapter configuration (the network layer's setup on the machine).
  std::function<std::unique_ptr<ovpn::TunSetup>()> new_tun_setup;
  // The mark the transport socket carries, so the protections let it pass; none in tests that run
  // without them.
  std::optional<uint32_t> socket_mark;
  // The system's network state against a published expectation, read from the machine's stores.
  std::function<network::TunnelNetworkObservation(const network::TunnelNetworkExpectation&)>
      probe_network;
  // What sessions of processes that ended without their teardown left (network layer).
  std::function<bool()> cleanup_stale_network_state = nullptr;
  // One query through the tunnel's adapter to its DNS servers, which the server must carry and
  // answer; whether one went out. None: the diagnostics give no verdict on a silent server.
  std::function<bool(const network::TunnelNetworkExpectation&)> nudge_tunnel = nullptr;
};

// Whether the diagnostics probe also compares the published expectation with the system.
enum class OpenVpnProbeDepth : uint8_t { kShallow, kDeep };

namespace testing {
class OpenVpnEngineTesting;
}  // namespace testing

class OpenVpnEngine {
 public:
  explicit OpenVpnEngine(OpenVpnEngineEnvironment environment);
  // Stops a session still running (the process is ending).
  ~OpenVpnEngine();
  OpenVpnEngine(const OpenVpnEngine&) = delete;
  OpenVpnEngine& operator=(const OpenVpnEngine&) = delete;

  // Each entry takes the engine mutex for its whole run.
  bool Connect(const OpenVpnImportRequest& request);
  bool IsConnected();
  bool IsIdle();
  // At the serving start: runs the stale-state clean-up under the engine mutex, so no setup or
  // teardown overlaps it; false, touching nothing, while a session or its clean-up exists.
  bool CleanupStaleNetworkState();
  bool Disconnect(protection::RemoveMode mode = protection::RemoveMode::kRemoveFilters);
  bool Suspend();
  bool DeleteProfile();
  // `attempted` tells a refused reconnect (false) from a failed one.
  bool Reconnect(bool& attempted);
  bool GetOrCreateCsr(std::string_view account_id, std::string_view device_id, bool renew,
                      platform::SecretBytes& pem);
  std::string LastStatus() const { return status_.Last(); }

  // On the diagnostics worker: never wait for the engine mutex.
  void ProbeOpenVpnForDiagnostics(snapshot::TunnelDiagnostics& out, std::string_view caller_sid,
                                  OpenVpnProbeDepth depth);
  bool IsOpenVpnProbeCurrent(std::string_view caller_sid, const snapshot::TunnelDiagnostics& record);

 private:
  friend class testing::OpenVpnEngineTesting;

  // Under the engine mutex.
  bool ConnectLocked(const OpenVpnImportRequest& request);
  bool Stop();
  bool RunDeferredCleanup(const std::shared_ptr<network::CommandControl>& control);
  void RunWorker(Client& session, ovpn::ClientConfig config);
  // The connect's end when the wait was reached (openvpn_connect.cc).
  bool FinishConnected(const OpenVpnImportRequest& request, const std::string& caller_sid,
                       const OpenVpnIdentity& identity, OpenVpnIdentitySlot slot,
                       uint64_t connect_ms);
  bool FinishFailed(uint64_t connect_ms, const SessionFlags& end);
  void WriteAttemptSnapshot(const network::EngineProgressSnapshot& progress,
                            const network::CommandControl& control, const AttemptOutcome& outcome);
  void WriteCleanupSnapshot(const network::CommandControl& control, uint64_t elapsed_ms,
                            CleanupCompletion completion);
  // Diagnostics (openvpn_probe.cc), outside the engine mutex: whether the server carries anything
  // into `session`'s tunnel (past `before`) within a few seconds of a nudge through it; true when
  // no nudge could be sent or the session is no longer the engine's one of `generation`.
  bool ServerAnswersNudge(const Client* session, uint64_t generation,
                          const network::TunnelNetworkExpectation& expectation,
                          const ovpn::TransportStats& before);
  bool IsSessionConnected() const;
  void ForgetSavedRequest();

  OpenVpnEngineEnvironment env_;
  OpenVpnIdentityStore identities_;
  OpenVpnStatus status_;
  mutable std::mutex mutex_;  // the engine mutex
  std::unique_ptr<Client> session_;
  std::thread worker_;
  std::shared_ptr<network::CommandControl> pending_cleanup_;
  bool cleanup_failed_ = false;
  SavedOpenVpnRequest saved_;
  std::string session_owner_;
  uint64_t operation_counter_ = 0;
  uint64_t last_attempt_time_ = 0;
  uint64_t cleanup_snapshot_time_ = 0;
  snapshot::TunnelDiagnostics diagnostics_;
};

}  // namespace kivovpn::openvpn
