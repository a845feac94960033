/*
 * Carries a request through a fixed sequence in which the first failing step writes the reply and
 * returns. Validation and decoding come first, then shutdown and the snapshot, which are answered
 * before the later gates; the remaining operations pass maintenance, policy and ownership checks.
 * A state-changing request on an unowned runtime claims `owner` before its module runs, and
 * afterwards the idle state decides whether that claim or an earlier one is dropped. Dispatcher
 * and modules write into the same reply, whose error code steers the release and the final
 * diagnostics.
 */
#include "windows/runner/service/dispatch/dispatch_broker_request.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/encoded_method_result.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/service/broker/broker_operation.h"
#include "windows/runner/service/broker/validate_broker_request.h"
#include "windows/runner/service/dispatch/broker_method_classes.h"
#include "windows/runner/service/dispatch/dispatch_errors.h"
#include "windows/runner/service/dispatch/runtime_idle_state.h"

namespace kivovpn::dispatch {
namespace {

using broker::BrokerOperation;
using broker::OperationProtocol;
using codec::EncodedMethodResult;
using codec::TypedValue;

// Runs the module, turning an OpenVPN exception into its error reply. Returns whether the
// module returned normally.
bool RunModule(OperationProtocol protocol, std::string_view name_after_prefix,
               codec::MethodCall& request_call, EncodedMethodResult& reply,
               const DispatchEnvironment& environment) {
  // The module gets its own call; the arguments move over instead of being copied (typed values
  // wipe what they hold when they let it go).
  codec::MethodCall module_call{std::string(name_after_prefix),
                                std::move(request_call.arguments)};
  if (protocol == OperationProtocol::kWireGuard) {
    environment.diagnostics.WriteBrokerStage("wireguard_dispatch");
    environment.wireguard.HandleWireGuardRequest(module_call, reply);
    environment.diagnostics.WriteBrokerStage("wireguard_complete");
    return true;
  }
  environment.diagnostics.WriteBrokerStage("openvpn_dispatch");
  bool returned = true;
  // The WireGuard module answers its failures through `reply`, so only this call is wrapped.
  // Catching here keeps the release step reachable: an unowned reconnect that throws still loses
  // its claim if the runtime is idle.
  try {
    environment.openvpn.HandleOpenVpnRequest(module_call, reply);
  } catch (...) {
    returned = false;
    codec::TypedValueMap details;
    details.emplace(TypedValue(kStageKey), TypedValue(kOpenVpnNativeExceptionStage));
    reply.Error(kOpenVpnConnectionFailedCode, kOpenVpnOperationFailedMessage,
                TypedValue(std::move(details)));
  }
  // Written after a throw as well, so this stage marks the end of the call and not its success.
  environment.diagnostics.WriteBrokerStage("openvpn_complete");
  return returned;
}

// What a failed collection threw, as a log line's code can carry it: the error number of a
// system error, a word for lack of memory, nothing for the rest (whose texts are free-form).
std::string SnapshotFailureCode(const std::exception_ptr& failure) {
  // An exception_ptr has to be rethrown before its type can be matched. A system error with number
  // 5 gives "5"; a plain runtime_error gives an empty code, which keeps its text out of the log.
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return std::to_string(error.code().value());
  } catch (const std::bad_alloc&) {
    return "out_of_memory";
  } catch (...) {
    return "";
  }
}

}  // namespace

platform::SecretBytes DispatchBrokerRequest(std::span<const uint8_t> request,
                                            bool& shutdown_requested, ServingMode mode,
                                            RuntimeOwner& owner,
                                            const DispatchEnvironment& environment) {
  EncodedMethodResult reply;

  if (!broker::ValidateBrokerRequest(request)) {
    reply.Error(kInvalidRequestCode, kInvalidRequestMessage);
    return reply.TakeBytes();
  }
  // The decode result is checked even after validation; a failed decode and an unknown name both
  // leave `operation` empty and get the same reply.
  std::optional<codec::MethodCall> decoded = codec::MethodCallCodec().DecodeMethodCall(request);
  const std::optional<BrokerOperation> operation =
      decoded ? broker::BrokerOperationFromName(decoded->method) : std::nullopt;
  if (!operation) {
    reply.Error(kInvalidRequestCode, kInvalidRequestMessage);
    return reply.TakeBytes();
  }
  // `method` refers into this call and is still read after the module ran; that works because
  // RunModule moves out the arguments but copies the name.
  codec::MethodCall& call = *decoded;
  const std::string& method = call.method;

  environment.diagnostics.WriteBrokerStage("request_decoded");
  environment.diagnostics.WriteLastOperation(method, "started");

  if (*operation == BrokerOperation::kBrokerShutdown) {
    environment.snapshot.InvalidateSnapshot();
    if (mode == ServingMode::kBroker) {
      shutdown_requested = true;
      reply.Success();
    } else {
      reply.NotImplemented();
    }
    return reply.TakeBytes();
  }

  // An empty account has to stop here, because RuntimeOwner takes empty text for no owner: setting
  // it would leave the runtime looking unclaimed.
  const std::string caller = environment.caller.GetCallerAccount();
  if (caller.empty()) {
    reply.Error(kRuntimeStatusUnavailableCode, kAccountUnavailableMessage);
    return reply.TakeBytes();
  }

  if (*operation == BrokerOperation::kDiagnosticsCollectSnapshot) {
    std::optional<codec::TypedValueMap> snapshot;
    std::string failure;
    try {
      snapshot = environment.snapshot.CollectSnapshotRequest(caller, owner.IsOwnedBy(caller),
                                                             owner.IsOwnedByAnother(caller));
    } catch (...) {
      // A throw and an empty result share the failure branch below, but only a throw can fill
      // `failure`.
      snapshot.reset();
      failure = SnapshotFailureCode(std::current_exception());
    }
    if (snapshot) {
      reply.Success(TypedValue(std::move(*snapshot)));
    } else {
      // The client only learns that diagnostics are unavailable; the log keeps why.
      environment.diagnostics.AppendNativeLogLine(kSnapshotLogArea, kSnapshotFailedEvent, failure);
      reply.Error(kRuntimeStatusUnavailableCode, kDiagnosticsUnavailableMessage);
    }
    return reply.TakeBytes();
  }

  const bool read_only = IsReadOnlyBrokerMethod(method);
  // The lookup forms a third class: maintenance and another owner hold it back, yet it neither
  // claims the runtime nor passes the policy gate below.
  const bool address_lookup = *operation == BrokerOperation::kWireGuardResolveApiAddresses;
  const bool state_changing = !read_only && !address_lookup;
  // A request that may take long shows each stage as it is reached.
  if (!read_only) environment.diagnostics.FlushBrokerStages();

  // The disconnects stay allowed so that a user can always take the VPN down during an update.
  const bool disconnect = *operation == BrokerOperation::kWireGuardDisconnect ||
                          *operation == BrokerOperation::kOpenVpnDisconnect;
  if (!read_only && !disconnect && environment.maintenance.IsMaintenanceInProgress()) {
    reply.Error(kMaintenanceInProgressCode, kMaintenanceInProgressMessage);
    return reply.TakeBytes();
  }

  // State-changing requests are not stopped here. Without an owner they meet the same check inside
  // GetRuntimeIdleState; with one, the owner's disconnect is not refused for an unverified policy.
  if (read_only && !environment.protection.IsPolicyVerified()) {
    reply.Error(kRuntimeStatusUnavailableCode, kPolicyNotVerifiedMessage);
    return reply.TakeBytes();
  }

  // Must be read before the claim below, since Set makes IsSet true and the release step needs to
  // know whether anybody held the runtime earlier.
  const bool owner_was_set = owner.IsSet();

  if (*operation == BrokerOperation::kWireGuardNetworkProtectionStatus ||
      *operation == BrokerOperation::kOpenVpnNetworkProtectionStatus) {
    reply.SetOwnedByAnotherUser(owner.IsOwnedByAnother(caller));
    reply.SetAddOwnedByAnotherUser(true);
  }

  if (address_lookup && owner.IsOwnedByAnother(caller)) {
    reply.Error(kRuntimeOwnedByAnotherUserCode, kManagedByAnotherAccountMessage);
    return reply.TakeBytes();
  }

  if (state_changing) {
    // Comes ahead of the ownership checks, so even a request refused just below discards the
    // earlier snapshot.
    environment.snapshot.InvalidateSnapshot();
    bool claimed = false;
    if (owner_was_set) {
      if (!owner.IsOwnedBy(caller)) {
        reply.Error(kRuntimeOwnedByAnotherUserCode, kControlNotAuthorizedMessage);
        return reply.TakeBytes();
      }
    } else {
      const RuntimeIdleState state = GetRuntimeIdleState(
          environment.protection, environment.wireguard, environment.openvpn);
      if (!state.known || !state.idle) {
        reply.Error(kRuntimeStatusUnavailableCode, kControlNotAuthorizedMessage);
        return reply.TakeBytes();
      }
      owner.Set(caller);
      claimed = true;
    }
    // Runs for an existing owner too; if it fails then, `claimed` is false and the owner stays.
    if (!environment.protection.BindOwner(caller)) {
      // A claim that nothing used must not lock every other account out of the runtime.
      if (claimed) owner.Clear();
      reply.Error(kRuntimeStatusUnavailableCode, kFilteringOwnerNotBoundMessage);
      return reply.TakeBytes();
    }
  }

  const OperationProtocol protocol = broker::ProtocolOf(*operation);
  if (protocol == OperationProtocol::kWireGuard || protocol == OperationProtocol::kOpenVpn) {
    const bool returned = RunModule(protocol, broker::NameAfterProtocolPrefix(*operation),
                                    call, reply, environment);
    // Advances the stall tracking of the connected test; the answer is not needed here.
    if (returned) environment.wireguard.IsWireGuardConnected();
  } else {
    reply.NotImplemented();
  }

  const std::string& error_code = reply.error_code();
  // Two ways lead to a release: an operation that gives up the owner, or an error under a claim
  // made by this request. A failed first connect that leaves the runtime idle clears the owner; a
  // successful one skips this check and keeps it.
  if (state_changing && (IsOwnershipReleasingMethod(method, owner_was_set) ||
                         (!owner_was_set && !error_code.empty()))) {
    const RuntimeIdleState state = GetRuntimeIdleState(
        environment.protection, environment.wireguard, environment.openvpn);
    // An unknown state keeps the owner just as a busy runtime does, so no other account can claim
    // it meanwhile.
    if (state.known && state.idle) owner.Clear();
  }

  environment.diagnostics.WriteLastError(method, error_code);
  environment.diagnostics.WriteLastOperation(method, error_code.empty() ? "succeeded" : "failed");
  return reply.TakeBytes();
}

}  // namespace kivovpn::dispatch
