// The entry point of the "wireguard." operations: which operation, its arguments, its answer.
#include <string>
#include <string_view>

#include "windows/runner/common/native_diagnostics/runtime_detection_error.h"
#include "windows/runner/common/wireguard_identity/account_id.h"
#include "windows/runner/common/wireguard_identity/wireguard_failure_text.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/service/dispatch/system_dispatch_sources.h"
#include "windows/runner/service/protection/network_protection_status.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::wireguard {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// The resolution answers with this fixed code and message, not with a text from
// DescribeWireGuardFailure as the tunnel operations do.
constexpr std::string_view kApiBootstrapCode = "api_bootstrap_unavailable";
constexpr std::string_view kApiBootstrapMessage = "API bootstrap resolution failed.";

// The read-only operations leave the diagnostics' view of the module current.
bool ChangesState(std::string_view name) {
  // Every name but these three counts as a change, including one that ends as not implemented. A
  // new read-only operation has to be added here, or each call of it makes a running diagnostics
  // probe drop its record.
  return name != "isConnected" && name != "isNetworkProtectionActive" &&
         name != "networkProtectionStatus";
}

// The account id of an identity operation: a string passing its rule, else none.
const std::string* ReadAccountId(const TypedValue& arguments) {
  const TypedValueMap* map = arguments.AsMap();
  if (!map) return nullptr;
  const auto found = map->find(std::string_view("accountId"));
  if (found == map->end()) return nullptr;
  // The result points at the string inside the arguments, so it may be used only while they live.
  // AsString gives null for a value of another kind, which is tested before the rule is applied.
  const std::string* account_id = found->second.AsString();
  return account_id && IsValidAccountId(*account_id) ? account_id : nullptr;
}

}  // namespace

// The identity is built from the store inside env_, not from the parameter, which has been moved
// from by then. This needs env_ to be declared before identity_ in the class.
WireGuardRuntime::WireGuardRuntime(WireGuardRuntimeEnvironment environment)
    : env_(std::move(environment)), identity_(env_.store) {}

void WireGuardRuntime::HandleWireGuardRequest(const codec::MethodCall& call,
                                              codec::MethodReply& reply) {
  const std::string_view name = call.method;
  // A resolution reads no tunnel state and may wait on the network for seconds (a path that
  // carries nothing): it holds no lock, so the tunnel's checks and the diagnostics' probe of the
  // tunnel go on meanwhile.
  if (name == "resolveApiAddresses") {
    ResolveApiAddresses(reply);
    return;
  }
  // Held until the reply is made, so operations run one at a time. The methods called below
  // therefore rely on the caller's lock: IsConnected uses ConnectedTest directly, not
  // IsWireGuardConnected, which takes the mutex itself.
  const std::lock_guard lock(mutex_);
  // Counted before the operation runs and whatever its outcome. A probe that copied the state at
  // generation 7 finds 8 when it looks again and withholds its record, even if this operation then
  // fails.
  if (ChangesState(name)) ++state_.request_generation;
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  if (name == "prepareConnection") {
    PrepareConnection(call.arguments, reply);
  } else if (name == "getOrCreatePublicKey" || name == "prepareIdentityForAccount" ||
             name == "recreateIdentityForAccount") {
    IdentityOperation(name, call.arguments, reply);
  } else if (name == "connect") {
    Connect(call.arguments, reply);
  } else if (name == "reconnect") {
    Reconnect(reply);
  } else if (name == "disconnect") {
    // On false the call has put its reason in `code`, which the error reply is built from.
    if (DisconnectWireGuard(code, protection::RemoveMode::kRemoveFilters)) {
      reply.Success();
    } else {
      ReplyFailure(reply, code);
    }
  } else if (name == "suspendForMigration") {
    if (SuspendWireGuard(code)) {
      reply.Success();
    } else {
      ReplyFailure(reply, code);
    }
  } else if (name == "resetIdentity") {
    code = ResetWireGuardIdentity(ProtectionRemoval::kRemove);
    if (code == WireGuardFailureCode::kNone) {
      reply.Success();
    } else {
      ReplyFailure(reply, code);
    }
  } else if (name == "isConnected") {
    IsConnected(reply);
  } else if (name == "isNetworkProtectionActive") {
    reply.Success(TypedValue(env_.protection.IsActive(protection::VpnProtocol::kWireGuard)));
  } else if (name == "networkProtectionStatus") {
    reply.Success(TypedValue(protection::BuildNetworkProtectionStatus(
        env_.protection, protection::VpnProtocol::kWireGuard)));
  } else {
    reply.NotImplemented();
  }
}

bool WireGuardRuntime::IsWireGuardConnected() {
  const std::lock_guard lock(mutex_);
  // A state that cannot be determined reads as not connected here, while the isConnected operation
  // reports it as an error.
  return ConnectedTest().value_or(false);
}

std::optional<bool> WireGuardRuntime::IsTunnelServiceStopped() {
  const std::lock_guard lock(mutex_);
  const TunnelServiceState state = env_.tunnel.QueryService();
  // No value means the service could not be queried, which a caller must keep apart from false, a
  // service known to be in a state other than stopped.
  if (!state.known) return std::nullopt;
  return state.state == platform::kServiceStopped;
}

// Runs without the mutex, so it must not touch state_. The addresses are answered in the order the
// resolver gave them.
void WireGuardRuntime::ResolveApiAddresses(codec::MethodReply& reply) {
  std::vector<std::string> addresses;
  if (!env_.resolve_api_host(addresses)) {
    reply.Error(kApiBootstrapCode, kApiBootstrapMessage);
    return;
  }
  codec::TypedValueList list;
  for (std::string& address : addresses) list.emplace_back(std::move(address));
  reply.Success(TypedValue(std::move(list)));
}

void WireGuardRuntime::PrepareConnection(const TypedValue& arguments, codec::MethodReply& reply) {
  const TypedValueMap* map = arguments.AsMap();
  if (!map) {
    ReplyFailure(reply, WireGuardFailureCode::kInvalidConfiguration);
    return;
  }
  // Switches that are missing from the map count as on, so an empty map asks for the full
  // protection. Arguments that are not a map are refused above, before the protection is touched.
  if (!env_.protection.Prepare(protection::VpnProtocol::kWireGuard,
                               ParseProtectionSettings(*map))) {
    const WireGuardFailureText text =
        DescribeWireGuardFailure(WireGuardFailureCode::kNetworkProtectionFailed);
    // The details are read from the protection after its failed Prepare, so nothing else may use
    // it in between; the mutex held by the caller sees to that.
    reply.Error(text.code, text.message,
                TypedValue(protection::FilteringFailureDetails(env_.protection)));
    return;
  }
  reply.Success();
}

// Serves three names. getOrCreatePublicKey answers with the key; the prepare and the recreate
// answer only success or failure. A missing or invalid account id ends as kKeyUnavailable before
// the stored identity is looked at.
void WireGuardRuntime::IdentityOperation(std::string_view name, const TypedValue& arguments,
                                         codec::MethodReply& reply) {
  const std::string* account_id = ReadAccountId(arguments);
  if (!account_id) {
    ReplyFailure(reply, WireGuardFailureCode::kKeyUnavailable);
    return;
  }
  std::string public_key;
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  if (name == "getOrCreatePublicKey") {
    // The reset is handed in as a callback because it belongs to the runtime, not to the identity.
    // It runs under the mutex this operation already holds.
    code = identity_.PrepareWireGuardIdentity(
        *account_id, ProtectionRemoval::kKeep,
        [this](ProtectionRemoval removal) { return ResetWireGuardIdentity(removal); }, public_key);
    if (code == WireGuardFailureCode::kNone) {
      reply.Success(TypedValue(public_key));
      platform::WipeAndClear(public_key);
      return;
    }
  } else {
    // A valid identity of this account is kept by the prepare; anything else is replaced, and a
    // corrupt one is left for the user to see rather than silently overwritten.
    StoredIdentity stored = StoredIdentity::kUnusable;
    if (name == "prepareIdentityForAccount") {
      stored = identity_.LoadWireGuardIdentity(*account_id, public_key);
      platform::WipeAndClear(public_key);
    }
    if (stored == StoredIdentity::kCorrupt) {
      code = WireGuardFailureCode::kStorageFailure;
    } else if (stored == StoredIdentity::kUnusable) {
      // The reset comes first, and a new identity is created only once it has succeeded. The
      // prepare has the protection removed with the reset; the recreate asks for it to be kept.
      code = ResetWireGuardIdentity(name == "prepareIdentityForAccount" ? ProtectionRemoval::kRemove
                                                                        : ProtectionRemoval::kKeep);
      if (code == WireGuardFailureCode::kNone) {
        code = identity_.CreateWireGuardIdentity(*account_id, public_key);
        platform::WipeAndClear(public_key);
      }
    }
  }
  // A prepare that found a valid identity also arrives here with kNone and succeeds without having
  // changed anything.
  if (code == WireGuardFailureCode::kNone) {
    reply.Success();
  } else {
    ReplyFailure(reply, code);
  }
}

void WireGuardRuntime::Connect(const TypedValue& arguments, codec::MethodReply& reply) {
  WireGuardConnectRequest request;
  // Unreadable arguments get a plain error and leave state_ as it was. A failure of the connect
  // itself goes through ReplyWireGuardFailure, which also records it for the diagnostics.
  if (!ParseWireGuardConnectRequest(arguments, request)) {
    ReplyFailure(reply, WireGuardFailureCode::kInvalidConfiguration);
    return;
  }
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  WireGuardFailureDetail detail;
  if (ConnectWireGuard(request, code, detail)) {
    reply.Success();
  } else {
    ReplyWireGuardFailure(reply, code, detail);
  }
}

void WireGuardRuntime::Reconnect(codec::MethodReply& reply) {
  // Only the user whose connect made the record, with the identity it connected with.
  const std::string caller = env_.caller.GetCallerAccount();
  bool allowed = false;
  if (state_.reconnect) {
    const std::string account_id = identity_.ReadStoredAccountId();
    std::string public_key;
    const ReconnectRecord& record = *state_.reconnect;
    // Account, user and key must all match the record. The tests for empty values keep two
    // unknowns from counting as equal, for example an unread caller against a record without an
    // owner.
    allowed = !account_id.empty() &&
              identity_.LoadWireGuardIdentity(account_id, public_key) == StoredIdentity::kValid &&
              !caller.empty() && !record.owner_sid.empty() && !record.account_id.empty() &&
              !record.public_key.empty() && record.owner_sid == caller &&
              record.account_id == account_id && record.public_key == public_key;
    platform::WipeAndClear(public_key);
  }
  if (!allowed) {
    // A refusal also drops the record, so a repeated reconnect is refused too until a new record
    // exists. The answer is a successful false, which the application can tell from a reconnect
    // that was tried and failed.
    state_.reconnect.reset();
    reply.Success(TypedValue(false));
    return;
  }
  // A copy, so that the request stays whole if the connect replaces or clears the record while
  // using it.
  const WireGuardConnectRequest request = state_.reconnect->request;
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  WireGuardFailureDetail detail;
  if (ConnectWireGuard(request, code, detail)) {
    reply.Success(TypedValue(true));
  } else {
    ReplyWireGuardFailure(reply, code, detail);
  }
}

void WireGuardRuntime::IsConnected(codec::MethodReply& reply) {
  const std::optional<bool> connected = ConnectedTest();
  if (connected) {
    reply.Success(TypedValue(*connected));
    return;
  }
  // Neither true nor false could be established, so the caller gets a detection error instead of a
  // guess.
  dispatch::NativeDiagnosticFiles diagnostics(env_.diagnostics);
  native_diagnostics::RuntimeDetectionError(reply, /*identify_failure=*/false, diagnostics);
}

// Answers only, leaving state_ untouched, unlike ReplyWireGuardFailure.
void WireGuardRuntime::ReplyFailure(codec::MethodReply& reply, WireGuardFailureCode code) {
  const WireGuardFailureText text = DescribeWireGuardFailure(code);
  reply.Error(text.code, text.message);
}

void WireGuardRuntime::ReplyWireGuardFailure(codec::MethodReply& reply, WireGuardFailureCode code,
                                             const WireGuardFailureDetail& detail) {
  // The probe gives its record only to the user named here, so the caller of the failed attempt
  // becomes the one who can see it. The tick and the flag are what that record shows as
  // activity_tick and attempt_failed.
  state_.owner_sid = env_.caller.GetCallerAccount();
  state_.last_failed = true;
  state_.last_change = env_.clock.NowMs();
  const WireGuardFailureText text = DescribeWireGuardFailure(code);
  if (code == WireGuardFailureCode::kNetworkProtectionFailed) {
    reply.Error(text.code, text.message,
                TypedValue(protection::FilteringFailureDetails(env_.protection)));
  } else if (code == WireGuardFailureCode::kStorageFailure && !detail.stage.empty()) {
    // Only a storage failure that names its stage carries these details; without a stage it is
    // answered with code and message alone.
    TypedValueMap details;
    details.emplace(TypedValue("stage"), TypedValue(detail.stage));
    details.emplace(TypedValue("win32_error"),
                    TypedValue(static_cast<int64_t>(detail.win32_error)));
    reply.Error(text.code, text.message, TypedValue(std::move(details)));
  } else {
    reply.Error(text.code, text.message);
  }
}

}  // namespace kivovpn::wireguard
