// The channel "com.kivovpn/windows_wireguard": the WireGuard tunnel, the account's WireGuard
// identity, the protections and the account service's addresses. Most calls go to the broker
// unchanged; the identity and the status of a machine without a broker are answered here, so that
// no privileged process is started for them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "windows/runner/client/vpn/vpn_channel_environment.h"
#include "windows/runner/client/vpn/vpn_channel_replies.h"
#include "windows/runner/common/wireguard_identity/wireguard_failure.h"
#include "windows/runner/common/wireguard_identity/wireguard_identity.h"
#include "windows/runner/engine/public/binary_messenger.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::client::vpn {

inline constexpr char kWireGuardChannelName[] = "com.kivovpn/windows_wireguard";
inline constexpr std::string_view kWireGuardLane = "wireguard";

// Whether this client may touch the identity itself.
enum class LocalWireGuardGate { kLocal = 0, kForward = 1, kUndetermined = 2 };

class WireGuardChannel {
 public:
  // Installs the handler on the messenger; it is removed again when the channel goes, so the
  // channel must live as long as the engine.
  WireGuardChannel(engine::BinaryMessenger& messenger, VpnChannelEnvironment environment);
  ~WireGuardChannel();
  WireGuardChannel(const WireGuardChannel&) = delete;
  WireGuardChannel& operator=(const WireGuardChannel&) = delete;

  // Neither a broker nor a tunnel service that is not stopped: the identity is this client's.
  LocalWireGuardGate CheckLocalWireGuardGate();

 private:
  // What the local preparation of the identity came to.
  struct Preparation {
    enum class Kind { kDone, kForward, kUndetermined, kFailed } kind = Kind::kDone;
    wireguard::WireGuardFailureCode failure = wireguard::WireGuardFailureCode::kNone;
  };

  using Reply = std::unique_ptr<codec::MethodReply>;

  void Handle(const codec::MethodCall& call, Reply result);
  void GetOrCreatePublicKey(const codec::MethodCall& call, Reply result);
  void PrepareIdentityForAccount(const codec::MethodCall& call, Reply result);
  void ResetIdentity(const codec::MethodCall& call, Reply result);
  void Disconnect(const codec::MethodCall& call, Reply result);
  void IsConnected(const codec::MethodCall& call, Reply result);
  // resolveApiAddresses, isNetworkProtectionActive, networkProtectionStatus: the broker's answer
  // when one runs, else `local`.
  void AnswerFromRunningBroker(const codec::MethodCall& call, Reply result,
                               codec::TypedValue local);
  Preparation PrepareIdentityLocally(std::string_view account_id);

  void Forward(const codec::MethodCall& call, Reply result, broker::BrokerStart start);
  // The broker's status, or none once the call was answered with the runtime status error.
  std::optional<broker::BrokerStatus> BrokerStatus(Reply& result) {
    return ReadBrokerStatus(env_.runtime, result, env_.diagnostics);
  }
  void RuntimeStatusUnavailable(Reply result);
  static void Fail(codec::MethodReply& result, wireguard::WireGuardFailureCode code);

  engine::MethodChannel channel_;
  VpnChannelEnvironment env_;
  wireguard::WireGuardIdentity identity_;
  std::mutex identity_lock_;  // around every local read, creation or deletion of the identity
};

// The channel registered on the engine's messenger; keep it for the life of the engine.
std::unique_ptr<WireGuardChannel> RegisterWireGuardChannel(engine::BinaryMessenger& messenger,
                                                           VpnChannelEnvironment environment);

}  // namespace kivovpn::client::vpn
