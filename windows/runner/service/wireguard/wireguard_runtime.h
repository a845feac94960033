// The WireGuard module of a serving run: the "wireguard." operations, the connect and its
// handshake wait, the connected test and the teardowns, all on one state under one mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/common/wireguard_identity/wireguard_failure.h"
#include "windows/runner/common/wireguard_identity/wireguard_identity.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"
#include "windows/runner/service/network/tunnel_diagnostics.h"
#include "windows/runner/service/network/tunnel_network_expectation.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/wireguard/connection_attempt.h"
#include "windows/runner/service/wireguard/tunnel_adapter_reads.h"
#include "windows/runner/service/wireguard/tunnel_config_file.h"
#include "windows/runner/service/wireguard/wireguard_connect_request.h"
#include "windows/runner/service/wireguard/wireguard_state.h"
#include "windows/runner/service/wireguard/wireguard_tunnel.h"

namespace kivovpn::wireguard {

// A connect's whole budget, and the handshake waits of a candidate that another follows and of
// the last one.
inline constexpr uint64_t kConnectBudgetMs = 70000;
inline constexpr uint64_t kHandshakeWaitMs = 8000;
inline constexpr uint64_t kLastHandshakeWaitMs = 20000;
inline constexpr uint64_t kNudgeIntervalMs = 1000;
inline constexpr uint64_t kHandshakePollMs = 100;
inline constexpr size_t kMaxEndpointCandidates = 8;

// What the module works with; everything outlives it.
struct WireGuardRuntimeEnvironment {
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  WireGuardTunnel& tunnel;
  protection::NetworkProtection& protection;
  // The caller's secure store and native diagnostic files (both follow the thread's caller).
  const secure_store::SecureStore& store;
  const native_diagnostics::NativeDiagnostics& diagnostics;
  const native_diagnostics::UtcClock& utc_clock;
  const TunnelConfigFile& config_file;
  dispatch::CallerAccountSource& caller;
  // A host name's addresses over the adapters' DNS servers (at most 8, text forms), bounded by a
  // deadline of `clock`; and the account service's host, public addresses only.
  std::function<bool(std::string_view host, uint64_t deadline, std::vector<std::string>& addresses)>
      resolve_host;
  std::function<bool(std::vector<std::string>& addresses)> resolve_api_host;
  // Wall-clock time in the peer handshake's units (100 ns since 1601), for the handshake's age.
  std::function<uint64_t()> system_time = SystemTimeUnits;
  // The system's network state against the published expectation, read from the machine's stores.
  std::function<network::TunnelNetworkObservation(const network::TunnelNetworkExpectation&)>
      probe_network;
};

// Whether the diagnostics probe also compares the published network expectation with the system.
enum class NetworkChecks { kSkip, kProbe };

class WireGuardRuntime final : public dispatch::WireGuardModule {
 public:
  explicit WireGuardRuntime(WireGuardRuntimeEnvironment environment);
  WireGuardRuntime(const WireGuardRuntime&) = delete;
  WireGuardRuntime& operator=(const WireGuardRuntime&) = delete;

  void HandleWireGuardRequest(const codec::MethodCall& call, codec::MethodReply& reply) override;
  bool IsWireGuardConnected() override;
  std::optional<bool> IsTunnelServiceStopped() override;

  // The disconnect of a runtime brought idle: the protection, already back in its prepared phase,
  // stays. False when the tunnel could not be taken down.
  bool DisconnectKeepingProtection();
  // Drops the reconnect record, deletes the tunnel service and the configuration file; failures
  // are left for the next idle test to find.
  void ResetWireGuardRuntime();

  // The diagnostics' view of the module for the caller who owns it. Never waits for the module:
  // when it is busy, owned by another account or changed during the probe, `out` is the empty
  // record.
  void ProbeWireGuardForDiagnostics(snapshot::TunnelDiagnostics& out, std::string_view caller_sid,
                                    NetworkChecks probe_network);
  // Whether a record the probe gave still describes the module; never waits either.
  bool IsWireGuardProbeCurrent(std::string_view caller_sid,
                               const snapshot::TunnelDiagnostics& record);

 private:
  // One candidate's connect: what every candidate shares.
  struct ConnectContext {
    std::vector<std::string> candidates;
    uint64_t deadline = 0;
    const WireGuardConnectRequest* request = nullptr;
    const platform::SecretBytes* private_key = nullptr;
    WireGuardFailureDetail* detail = nullptr;
    WireGuardFailureCode code = WireGuardFailureCode::kNone;
    std::string caller_sid;
    std::string account_id;
    std::string public_key;
  };
  enum class CandidateResult { kConnected, kTryNext, kStop };
  enum class CandidatesResult { kReady, kBadEndpoint, kProtectionFailed, kStopFailed, kUnresolved };

  // Operations (wireguard_operations.cc).
  void ResolveApiAddresses(codec::MethodReply& reply);
  void PrepareConnection(const codec::TypedValue& arguments, codec::MethodReply& reply);
  void IdentityOperation(std::string_view name, const codec::TypedValue& arguments,
                         codec::MethodReply& reply);
  void Connect(const codec::TypedValue& arguments, codec::MethodReply& reply);
  void Reconnect(codec::MethodReply& reply);
  void IsConnected(codec::MethodReply& reply);
  void ReplyFailure(codec::MethodReply& reply, WireGuardFailureCode code);
  void ReplyWireGuardFailure(codec::MethodReply& reply, WireGuardFailureCode code,
                             const WireGuardFailureDetail& detail);

  // Connect (wireguard_connect.cc).
  bool ConnectWireGuard(const WireGuardConnectRequest& request, WireGuardFailureCode& code,
                        WireGuardFailureDetail& detail);
  CandidatesResult ResolveEndpointCandidates(ConnectContext& context);
  CandidateResult ConnectCandidate(ConnectContext& context, const std::string& candidate,
                                   uint64_t candidate_deadline, size_t index);
  CandidateResult FinishAttempt(ConnectionAttemptSnapshot& snapshot, uint64_t start,
                                CandidateResult result);
  void PublishConnection(const ConnectContext& context, uint64_t luid,
                         const PeerStatistics& statistics);

  // Diagnostics (wireguard_probe.cc): whether the peer answers a nudge through the tunnel within
  // a few seconds (its received bytes or its handshake moved past `before`); true when no nudge
  // could be sent.
  bool PeerAnswersNudge(const std::string& peer_key,
                        const network::TunnelNetworkExpectation& expectation,
                        const PeerStatistics& before);

  // Connected test and teardowns (wireguard_teardown.cc).
  std::optional<bool> ConnectedTest();
  bool DisconnectWireGuard(WireGuardFailureCode& code, protection::RemoveMode mode);
  bool SuspendWireGuard(WireGuardFailureCode& code);
  WireGuardFailureCode ResetWireGuardIdentity(ProtectionRemoval removal);
  // Steps shared by the teardowns: drop the record, stop the service, forget the peer.
  bool StopTunnel(WireGuardFailureCode& code);

  WireGuardRuntimeEnvironment env_;
  WireGuardIdentity identity_;
  // Held for a whole operation; a connect may hold it for its whole budget.
  std::recursive_mutex mutex_;
  WireGuardState state_;
};

}  // namespace kivovpn::wireguard
