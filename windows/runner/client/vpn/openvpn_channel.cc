#include "windows/runner/client/vpn/openvpn_channel.h"

#include <optional>
#include <string>
#include <utility>

#include "windows/runner/client/vpn/vpn_channel_replies.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::client::vpn {
namespace {

using broker::BrokerStart;
using codec::MethodCall;
using openvpn::OpenVpnIdentitySlot;

constexpr std::string_view kOperationFailed = "OpenVPN operation failed.";
constexpr std::string_view kSignerUnavailable = "openvpn_signer_unavailable";
constexpr std::string_view kStorageError = "storage_error";

}  // namespace

OpenVpnChannel::OpenVpnChannel(engine::BinaryMessenger& messenger,
                               VpnChannelEnvironment environment,
                               std::function<bool()> is_available)
    : channel_(kOpenVpnChannelName, messenger),
      env_(environment),
      is_available_(std::move(is_available)),
      identities_(environment.store) {
  channel_.SetMethodCallHandler(
      [this](const MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        Handle(call, std::move(result));
      });
}

OpenVpnChannel::~OpenVpnChannel() { channel_.SetMethodCallHandler(nullptr); }

void OpenVpnChannel::Handle(const MethodCall& call, Reply result) {
  const std::string& method = call.method;
  if (method == "isAvailable") {
    IsAvailable(call, std::move(result));
  } else if (method == "getOrCreateCsr") {
    GetOrCreateCsr(call, OpenVpnIdentitySlot::kCurrent, *result);
  } else if (method == "renewCsr") {
    GetOrCreateCsr(call, OpenVpnIdentitySlot::kPending, *result);
  } else if (method == "deleteProfile") {
    DeleteProfile(call, std::move(result));
  } else if (method == "prepareConnection" || method == "importAndConnect") {
    ForwardToBroker(env_.queue, kOpenVpnLane, call, std::move(result), BrokerStart::kAllowed);
  } else if (method == "disconnect" || method == "suspendForMigration") {
    // The engine only ever runs inside the broker: without one nothing is up.
    AnswerFromRunningBroker(call, std::move(result), nullptr);
  } else if (method == "networkProtectionStatus") {
    AnswerFromRunningBroker(call, std::move(result), InactiveProtectionStatus());
  } else if (method == "isConnected" || method == "isNetworkProtectionActive" ||
             method == "reconnect") {
    AnswerFromRunningBroker(call, std::move(result), false);
  } else {
    result->NotImplemented();
  }
}

void OpenVpnChannel::AnswerFromRunningBroker(const MethodCall& call, Reply result,
                                             codec::TypedValue local) {
  const std::optional<broker::BrokerStatus> status =
      ReadBrokerStatus(env_.runtime, result, env_.diagnostics);
  if (!status) return;
  if (status->present) {
    ForwardToBroker(env_.queue, kOpenVpnLane, call, std::move(result), BrokerStart::kNever);
  } else {
    result->Success(std::move(local));
  }
}

void OpenVpnChannel::IsAvailable(const MethodCall& call, Reply result) {
  // The broker makes the tunnel, as root: what this user may open says nothing of what it can.
  bool installation_unavailable = false;
  const broker::BrokerStatus status = env_.runtime.QuickBrokerStatus(installation_unavailable);
  if (status.known && status.present) {
    return ForwardToBroker(env_.queue, kOpenVpnLane, call, std::move(result), BrokerStart::kNever);
  }
  // No broker to ask, and none is started for a question: judged here as it would find things.
  const std::lock_guard lock(lock_);
  result->Success(is_available_());
}

void OpenVpnChannel::GetOrCreateCsr(const MethodCall& call, OpenVpnIdentitySlot slot,
                                    codec::MethodReply& result) {
  const std::lock_guard lock(lock_);
  const std::string* account_id = FindStringArgument(call.arguments, "accountId");
  const std::string* device_id = FindStringArgument(call.arguments, "deviceId");
  platform::SecretBytes pem;
  // No connect request is kept in this process, so there is none to drop on a new identity.
  if (account_id == nullptr || device_id == nullptr ||
      !identities_.GetOrCreateCsr(*account_id, *device_id, slot, nullptr, pem)) {
    return result.Error(kSignerUnavailable, kOperationFailed);
  }
  result.Success(std::string(pem.begin(), pem.end()));
  pem.clear();  // the reply's value wipes its own copy
}

void OpenVpnChannel::DeleteProfile(const MethodCall& call, Reply result) {
  // The broker's deletion also stops its engine.
  if (env_.runtime.BrokerMayBeRunning()) {
    return ForwardToBroker(env_.queue, kOpenVpnLane, call, std::move(result), BrokerStart::kNever);
  }
  // No engine runs in this process: there is no session to stop, only the identities to forget.
  const std::lock_guard lock(lock_);
  if (identities_.DeleteProfileIdentities()) {
    result->Success();
  } else {
    result->Error(kStorageError, kOperationFailed);
  }
}

std::unique_ptr<OpenVpnChannel> RegisterOpenVpnChannel(engine::BinaryMessenger& messenger,
                                                       VpnChannelEnvironment environment,
                                                       std::function<bool()> is_available) {
  return std::make_unique<OpenVpnChannel>(messenger, environment, std::move(is_available));
}

}  // namespace kivovpn::client::vpn
