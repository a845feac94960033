// The entry point of the "openvpn." operations: which operation, its arguments, its answer.
#include "windows/runner/service/openvpn/openvpn_operations.h"

#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/service/openvpn/openvpn_import_request.h"
#include "windows/runner/service/openvpn/openvpn_status.h"
#include "windows/runner/service/protection/network_protection_status.h"

namespace kivovpn::openvpn {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// Codes chosen in this layer, for failures that are not answered with the engine's last status.
constexpr std::string_view kInvalidConfiguration = "invalid_configuration";
constexpr std::string_view kStorageError = "storage_error";
constexpr std::string_view kSignerUnavailable = "openvpn_signer_unavailable";

}  // namespace

// Holds the operations mutex through the whole call, so even isConnected waits while a connect
// runs. This also keeps another operation of this class from changing the engine's status between
// a failure and the LastStatus() read that reports it. The mutex is not recursive: the private
// helpers run with it held and must not call the public methods below, which lock it again.
void OpenVpnOperations::HandleOpenVpnRequest(const codec::MethodCall& call,
                                             codec::MethodReply& reply) {
  const std::lock_guard lock(mutex_);
  const std::string_view name = call.method;
  if (name == "prepareConnection") {
    PrepareConnection(call.arguments, reply);
  } else if (name == "isConnected") {
    reply.Success(TypedValue(engine_.IsConnected()));
  } else if (name == "isAvailable") {
    reply.Success(TypedValue(is_available_()));
  } else if (name == "isNetworkProtectionActive") {
    reply.Success(TypedValue(protection_.IsActive(protection::VpnProtocol::kOpenVpn)));
  } else if (name == "networkProtectionStatus") {
    reply.Success(TypedValue(
        protection::BuildNetworkProtectionStatus(protection_, protection::VpnProtocol::kOpenVpn)));
  } else if (name == "reconnect") {
    bool attempted = false;
    const bool connected = engine_.Reconnect(attempted);
    // A refused reconnect is a success carrying false, a completed one a success carrying true;
    // only one that was tried and failed becomes an error.
    if (!attempted || connected) {
      reply.Success(TypedValue(attempted));
    } else {
      ReplyConnectFailure(reply);
    }
  } else if (name == "disconnect") {
    // False may mean a stop that timed out, clean-up left undone or filters that could not be
    // removed. The message is the same for each, so the status code is what tells them apart.
    if (engine_.Disconnect()) {
      reply.Success();
    } else {
      reply.Error(engine_.LastStatus(), kOpenVpnShutdownUnconfirmed);
    }
  } else if (name == "suspendForMigration") {
    // Stops the session and drops the saved request as a disconnect does, but does not ask the
    // protection to remove its filters.
    if (engine_.Suspend()) {
      reply.Success();
    } else {
      reply.Error(engine_.LastStatus(), kOpenVpnShutdownUnconfirmed);
    }
  } else if (name == "deleteProfile") {
    // The engine deletes the identities only after a successful stop; a failure of either step
    // gets the same storage code.
    if (engine_.DeleteProfile()) {
      reply.Success();
    } else {
      reply.Error(kStorageError, kOpenVpnOperationFailed);
    }
  } else if (name == "getOrCreateCsr" || name == "renewCsr") {
    // One handler serves both names; the renewal flag makes the engine work on the pending
    // identity slot instead of the current one.
    GetOrCreateCsr(call.arguments,
                   name == "renewCsr" ? CsrRenewal::kRenew : CsrRenewal::kKeepCurrent, reply);
  } else if (name == "importAndConnect") {
    ImportAndConnect(call.arguments, reply);
  } else {
    reply.NotImplemented();
  }
}

bool OpenVpnOperations::IsOpenVpnIdle() {
  // Lock order is this mutex first, then the engine's; code that holds the engine mutex must not
  // call in here. The answer waits for a running operation to end.
  const std::lock_guard lock(mutex_);
  return engine_.IsIdle();
}

bool OpenVpnOperations::DisconnectKeepingProtection() {
  const std::lock_guard lock(mutex_);
  // The engine forgets the saved request before it stops, so a later reconnect is refused until
  // another connect has succeeded, even if this call fails.
  return engine_.Disconnect(protection::RemoveMode::kKeepFilters);
}

bool OpenVpnOperations::CleanupStaleNetworkState() {
  const std::lock_guard lock(mutex_);
  return engine_.CleanupStaleNetworkState();
}

void OpenVpnOperations::PrepareConnection(const TypedValue& arguments, codec::MethodReply& reply) {
  const TypedValueMap* map = arguments.AsMap();
  if (map == nullptr) {
    reply.Error(kInvalidConfiguration, kOpenVpnOperationFailed);
    return;
  }
  // Only a map is required: an empty one prepares with all three protections on, since each switch
  // defaults to true. The engine is not involved.
  if (!protection_.Prepare(protection::VpnProtocol::kOpenVpn, GetProtectionSettings(*map))) {
    reply.Error(kNetworkProtectionFailed, kOpenVpnOperationFailed,
                TypedValue(protection::FilteringFailureDetails(protection_)));
    return;
  }
  reply.Success();
}

void OpenVpnOperations::GetOrCreateCsr(const TypedValue& arguments, CsrRenewal renewal,
                                       codec::MethodReply& reply) {
  const TypedValueMap* map = arguments.AsMap();
  std::optional<std::string> account_id;
  std::optional<std::string> device_id;
  if (map != nullptr) {
    account_id = GetStringArgument(*map, "accountId");
    device_id = GetStringArgument(*map, "deviceId");
  }
  platform::SecretBytes pem;
  // The tests short-circuit, so the engine is not called unless both ids were given as strings.
  // Missing ids and an engine failure share one answer.
  if (!account_id || !device_id ||
      !engine_.GetOrCreateCsr(*account_id, *device_id, renewal == CsrRenewal::kRenew, pem)) {
    reply.Error(kSignerUnavailable, kOpenVpnOperationFailed);
    return;
  }
  reply.Success(TypedValue(std::string(pem.begin(), pem.end())));
  pem.clear();  // zeroes the handler's copy; the reply's value wipes its own
}

void OpenVpnOperations::ImportAndConnect(const TypedValue& arguments, codec::MethodReply& reply) {
  // Both results live outside the inner block, so the request is already destroyed and wiped by
  // the time a reply is made.
  bool parsed = false;
  bool connected = false;
  {
    // Its destructor wipes every text, whether the parse got half-way or the connect ran.
    OpenVpnImportRequest request;
    const TypedValueMap* map = arguments.AsMap();
    parsed = map != nullptr && ParseOpenVpnImportRequest(*map, request);
    if (parsed) connected = engine_.Connect(request);
  }
  if (connected) {
    reply.Success();
  } else if (!parsed) {
    // The engine never saw this request: its status still tells of an earlier operation, which
    // could even be a success's progress code. A malformed request is a rejected profile.
    reply.Error(kProfileRejected, kOpenVpnOperationFailed);
  } else {
    ReplyConnectFailure(reply);
  }
}

void OpenVpnOperations::ReplyConnectFailure(codec::MethodReply& reply) {
  // LastStatus() returns its own string, so the code compared below is the same one that is sent.
  const std::string code = engine_.LastStatus();
  if (code == kNetworkProtectionFailed) {
    reply.Error(code, kOpenVpnOperationFailed,
                TypedValue(protection::FilteringFailureDetails(protection_)));
  } else {
    reply.Error(code, kOpenVpnOperationFailed);
  }
}

}  // namespace kivovpn::openvpn
