/*
 * Decides for each method call whether the broker handles it or this process answers it. Handle
 * picks the route by method name; the handlers then consult the broker's status, the tunnel
 * service's state or the stored identity, and either reply or pass the call on through Forward. A
 * status that cannot be read ends in the runtime status error instead of a guessed answer. The
 * identity store is used only under identity_lock_, and the lock is released before the reply is
 * given or the call is forwarded.
 */
#include "windows/runner/client/vpn/wireguard_channel.h"

#include <optional>
#include <string>
#include <utility>

#include "windows/runner/common/wireguard_identity/account_id.h"
#include "windows/runner/common/wireguard_identity/wireguard_failure_text.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/services/service_status.h"

namespace kivovpn::client::vpn {
namespace {

using broker::BrokerStart;
using codec::MethodCall;
using engine::MethodResult;
using wireguard::WireGuardFailureCode;
using Result = std::unique_ptr<codec::MethodReply>;

// The account id of a map argument, when it is a string that passes the account id rule.
const std::string* AccountIdArgument(const codec::TypedValue& arguments) {
  const std::string* account_id = FindStringArgument(arguments, "accountId");
  // A missing id and a malformed one both come back as null, so callers report them with the same
  // failure.
  return account_id && wireguard::IsValidAccountId(*account_id) ? account_id : nullptr;
}

// Does not look at state.known, so callers check that themselves. A service that is starting or
// stopping does not count as running here, whereas CheckLocalWireGuardGate asks for fully stopped.
bool IsRunning(const platform::ServiceRunState& state) {
  return state.state == platform::kServiceRunning;
}

}  // namespace

WireGuardChannel::WireGuardChannel(engine::BinaryMessenger& messenger,
                                   VpnChannelEnvironment environment)
    : channel_(kWireGuardChannelName, messenger), env_(environment), identity_(environment.store) {
  // The handler captures a bare this, which is why the class is not copyable and the destructor
  // has to take the handler off again.
  channel_.SetMethodCallHandler(
      [this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        Handle(call, std::move(result));
      });
}

// Cleared before the members go, since a call arriving later would run Handle on a destroyed
// object.
WireGuardChannel::~WireGuardChannel() { channel_.SetMethodCallHandler(nullptr); }

// Exactly one branch takes each call, and the reply's ownership moves with it. A name that matches
// nothing is answered as not implemented.
void WireGuardChannel::Handle(const MethodCall& call, Result result) {
  const std::string& method = call.method;
  if (method == "resolveApiAddresses") {
    AnswerFromRunningBroker(call, std::move(result), codec::TypedValueList{});
  } else if (method == "getOrCreatePublicKey") {
    GetOrCreatePublicKey(call, std::move(result));
  } else if (method == "prepareIdentityForAccount") {
    PrepareIdentityForAccount(call, std::move(result));
  } else if (method == "recreateIdentityForAccount" || method == "prepareConnection" ||
             method == "connect") {
    // These need the broker in every case, so no state is read first and a broker may be started
    // for them.
    Forward(call, std::move(result), BrokerStart::kAllowed);
  } else if (method == "resetIdentity") {
    ResetIdentity(call, std::move(result));
  } else if (method == "reconnect") {
    // Without any broker nothing holds a configuration to reconnect with.
    if (!env_.runtime.BrokerMayBeRunning()) {
      result->Success(false);
    } else {
      // The broker seen a moment ago may be gone by now; kNever keeps this call from starting a
      // new one.
      Forward(call, std::move(result), BrokerStart::kNever);
    }
  } else if (method == "disconnect" || method == "suspendForMigration") {
    // One handler serves both names: the call is forwarded as it came, so its method name still
    // tells them apart.
    Disconnect(call, std::move(result));
  } else if (method == "isConnected") {
    IsConnected(call, std::move(result));
  } else if (method == "isNetworkProtectionActive") {
    AnswerFromRunningBroker(call, std::move(result), false);
  } else if (method == "networkProtectionStatus") {
    AnswerFromRunningBroker(call, std::move(result), InactiveProtectionStatus());
  } else {
    result->NotImplemented();
  }
}

// Every forward of this channel passes through here and so carries the same lane; start says
// whether a broker may be launched for the call.
void WireGuardChannel::Forward(const MethodCall& call, Result result, BrokerStart start) {
  ForwardToBroker(env_.queue, kWireGuardLane, call, std::move(result), start);
}

void WireGuardChannel::RuntimeStatusUnavailable(Result result) {
  ReplyRuntimeStatusError(std::move(result), RuntimeStatusFailure::kStatusUnavailable,
                          env_.diagnostics);
}

// Borrows the reply instead of taking it over, so the caller must return right after: the call has
// then been answered.
void WireGuardChannel::Fail(codec::MethodReply& result, WireGuardFailureCode code) {
  const wireguard::WireGuardFailureText text = wireguard::DescribeWireGuardFailure(code);
  result.Error(text.code, text.message);
}

// The local value is used only when the status is known and no broker is present. For
// isNetworkProtectionActive, no broker gives false, while an unreadable status gives an error and
// not false.
void WireGuardChannel::AnswerFromRunningBroker(const MethodCall& call, Result result,
                                               codec::TypedValue local) {
  const std::optional<broker::BrokerStatus> status = BrokerStatus(result);
  // No status means the error reply has already been sent, so result must not be used again.
  if (!status) return;
  if (status->present) {
    Forward(call, std::move(result), BrokerStart::kNever);
  } else {
    result->Success(std::move(local));
  }
}

// The broker is asked first, and the tunnel service is queried only when none is present. kLocal
// therefore needs both reads to succeed and both to show nothing active.
LocalWireGuardGate WireGuardChannel::CheckLocalWireGuardGate() {
  bool installation_unavailable = false;
  const broker::BrokerStatus status = env_.runtime.QuickBrokerStatus(installation_unavailable);
  if (!status.known) return LocalWireGuardGate::kUndetermined;
  if (status.present) return LocalWireGuardGate::kForward;
  const platform::ServiceRunState tunnel = env_.runtime.QueryTunnelServiceState();
  if (!tunnel.known) return LocalWireGuardGate::kUndetermined;
  // Anything but stopped forwards, so a tunnel in the middle of starting or stopping also keeps
  // this client away from the identity.
  if (tunnel.state != platform::kServiceStopped) return LocalWireGuardGate::kForward;
  return LocalWireGuardGate::kLocal;
}

// Reads the store without asking the gate, since nothing is changed here; creating or replacing an
// identity is left to the broker.
void WireGuardChannel::GetOrCreatePublicKey(const MethodCall& call, Result result) {
  const std::string* account_id = AccountIdArgument(call.arguments);
  if (account_id == nullptr) return Fail(*result, WireGuardFailureCode::kKeyUnavailable);
  std::string public_key;
  bool stored = false;
  {
    const std::lock_guard lock(identity_lock_);
    // Only kValid counts as stored. A corrupt identity goes on to the broker just as an absent one
    // does.
    stored = identity_.LoadWireGuardIdentity(*account_id, public_key) ==
             wireguard::StoredIdentity::kValid;
  }
  if (stored) {
    result->Success(public_key);
    // Wiped only after the reply, which still needs the text.
    platform::WipeAndClear(public_key);
    return;
  }
  // The broker makes the identity (or replaces another account's).
  Forward(call, std::move(result), BrokerStart::kAllowed);
}

// The caller must hold identity_lock_. That lock orders only the calls within this object and does
// not hold back a broker, so the gate is asked before the store is read and again before it is
// changed.
WireGuardChannel::Preparation WireGuardChannel::PrepareIdentityLocally(
    std::string_view account_id) {
  using Kind = Preparation::Kind;
  if (!wireguard::IsValidAccountId(account_id)) {
    return {Kind::kFailed, WireGuardFailureCode::kKeyUnavailable};
  }
  // Meant only for gates other than kLocal, which would come out as kUndetermined; both uses test
  // for that first.
  const auto from_gate = [](LocalWireGuardGate gate) {
    return Preparation{gate == LocalWireGuardGate::kForward ? Kind::kForward : Kind::kUndetermined};
  };
  if (const LocalWireGuardGate gate = CheckLocalWireGuardGate();
      gate != LocalWireGuardGate::kLocal) {
    return from_gate(gate);
  }
  std::string public_key;
  const wireguard::StoredIdentity stored = identity_.LoadWireGuardIdentity(account_id, public_key);
  // Only the outcome of the load matters here, so the key text is dropped at once.
  platform::WipeAndClear(public_key);
  // A valid identity is left untouched, so preparing the same account again keeps its key.
  if (stored == wireguard::StoredIdentity::kValid) return {Kind::kDone};
  // A corrupt store is reported and not overwritten; the remaining outcomes go on to replacement.
  if (stored == wireguard::StoredIdentity::kCorrupt) {
    return {Kind::kFailed, WireGuardFailureCode::kStorageFailure};
  }
  // A broker may have come up while the store was read.
  if (const LocalWireGuardGate gate = CheckLocalWireGuardGate();
      gate != LocalWireGuardGate::kLocal) {
    return from_gate(gate);
  }
  // Creation runs only after the deletion returned kNone. Otherwise the deletion's own code is
  // what the caller sees, and nothing new is written.
  WireGuardFailureCode code = identity_.DeleteWireGuardIdentity();
  if (code == WireGuardFailureCode::kNone) {
    code = identity_.CreateWireGuardIdentity(account_id, public_key);
    platform::WipeAndClear(public_key);
  }
  if (code != WireGuardFailureCode::kNone) return {Kind::kFailed, code};
  return {Kind::kDone};
}

void WireGuardChannel::PrepareIdentityForAccount(const MethodCall& call, Result result) {
  const std::string* account_id = AccountIdArgument(call.arguments);
  if (account_id == nullptr) return Fail(*result, WireGuardFailureCode::kKeyUnavailable);
  Preparation preparation;
  {
    // Held across the whole preparation, so a second call cannot slip in between the read, the
    // deletion and the creation.
    const std::lock_guard lock(identity_lock_);
    preparation = PrepareIdentityLocally(*account_id);
  }
  switch (preparation.kind) {
    case Preparation::Kind::kDone:
      return result->Success();
    case Preparation::Kind::kForward:
      // A tunnel that is not stopped leads here even with no broker present, so one may have to be
      // started.
      return Forward(call, std::move(result), BrokerStart::kAllowed);
    case Preparation::Kind::kUndetermined:
      return RuntimeStatusUnavailable(std::move(result));
    case Preparation::Kind::kFailed:
      return Fail(*result, preparation.failure);
  }
}

void WireGuardChannel::ResetIdentity(const MethodCall& call, Result result) {
  LocalWireGuardGate gate = LocalWireGuardGate::kLocal;
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  {
    const std::lock_guard lock(identity_lock_);
    // The gate check and the deletion share one lock scope. The code stays kNone unless the
    // deletion ran, so it is examined only after both other gates have returned.
    gate = CheckLocalWireGuardGate();
    if (gate == LocalWireGuardGate::kLocal) code = identity_.DeleteWireGuardIdentity();
  }
  if (gate == LocalWireGuardGate::kForward)
    return Forward(call, std::move(result), BrokerStart::kAllowed);
  if (gate == LocalWireGuardGate::kUndetermined) return RuntimeStatusUnavailable(std::move(result));
  if (code != WireGuardFailureCode::kNone) return Fail(*result, code);
  result->Success();
}

void WireGuardChannel::Disconnect(const MethodCall& call, Result result) {
  const std::optional<broker::BrokerStatus> status = BrokerStatus(result);
  if (!status) return;
  // Queried even when a broker is present, so an unreadable service state gives the error in that
  // case too.
  const platform::ServiceRunState tunnel = env_.runtime.QueryTunnelServiceState();
  if (!tunnel.known) return RuntimeStatusUnavailable(std::move(result));
  if (!status->present && !IsRunning(tunnel)) return result->Success();
  // A tunnel service left without a broker gets one to stop it.
  Forward(call, std::move(result), BrokerStart::kAllowed);
}

void WireGuardChannel::IsConnected(const MethodCall& call, Result result) {
  const std::optional<broker::BrokerStatus> status = BrokerStatus(result);
  if (!status) return;
  if (status->present) return Forward(call, std::move(result), BrokerStart::kNever);
  const platform::ServiceRunState tunnel = env_.runtime.QueryTunnelServiceState();
  // False needs a successful read that shows the tunnel not running. With no broker, an unknown
  // state and a running tunnel both end in the error below.
  if (tunnel.known && !IsRunning(tunnel)) return result->Success(false);
  // A tunnel without a broker to ask about it: whether it is up cannot be told from here.
  RuntimeStatusUnavailable(std::move(result));
}

std::unique_ptr<WireGuardChannel> RegisterWireGuardChannel(engine::BinaryMessenger& messenger,
                                                           VpnChannelEnvironment environment) {
  return std::make_unique<WireGuardChannel>(messenger, environment);
}

}  // namespace kivovpn::client::vpn
