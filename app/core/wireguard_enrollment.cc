// The WireGuard road from a chosen location to a running tunnel: the account's public key, the
// device registration with the account service, the device binding, the native connect and the
// connected mark; the recoveries the road makes on its own (an OpenVPN profile holding the device,
// a revoked identity, a location without IPv6 room, a tunnel that came up despite a failed
// answer), and the identity reset the user asks for.
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/platform_error_texts.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "wireguard";
constexpr char kEnrollmentStage[] = "enrollment";
constexpr char kNativeConnectStage[] = "native_connect";
constexpr char kIdentityResetStage[] = "identity_reset";
constexpr char kProfileReleaseStage[] = "openvpn_profile_release";
constexpr char kRuntimeOwnedByAnotherUser[] = "runtime_owned_by_another_user";
constexpr char kUnexpectedError[] = "unexpected_error";

// Eight probes have seven pauses between them, so a tunnel that never comes up costs 7 x 150 =
// 1050 ms of waiting plus the time of the probes.
constexpr int kRecoveryProbes = 8;
constexpr std::chrono::milliseconds kRecoveryProbeInterval{150};

// The Windows error of a failed store call: "win32_error" in the details when it is an unsigned
// 32-bit number. Codes from 0x80000000 up are HRESULTs.
struct NativeError {
  std::string domain;
  int64_t code = 0;
};

// For example, 5 gives "win32" with code 5, and 0x80070005 gives "hresult" with code 2147942405:
// the 64-bit code keeps it positive. Without a number there is no native error to report.
std::optional<NativeError> NativeErrorOf(const ChannelError& error) {
  const std::optional<uint32_t> number = ChannelWindowsError(error);
  if (!number) return std::nullopt;
  return NativeError{*number < 0x80000000U ? "win32" : "hresult", static_cast<int64_t>(*number)};
}

// Both parts must match, because status 409 alone covers a locked location as well as a revoked
// identity.
bool IsError(const ApiException& error, int status, std::string_view code) {
  return error.status_code() == status && error.error_code() == code;
}

}  // namespace

// Failures are kept and handled after the try block, since a handler cannot co_await. The two
// recoveries call this method again with their flag used up, so one command makes at most three
// runs: the first, one after a profile release and one after an identity reset. Failures end in
// the status and message, and the caller does the notifying.
QCoro::Task<> AppController::EnrollAndConnect(platform::SecretBytes token,
                                              IdentityWasReset identity_was_reset,
                                              VpnOperationId operation,
                                              OpenVpnProfileRelease release) {
  InvalidateDeviceSnapshots();
  // Cleared so that a failure noted by an earlier attempt is not taken for one of this attempt.
  pending_native_failure_.reset();
  PhaseTrace(kArea, kEnrollmentStage, "device_enrollment_started");
  // Tells the failure handling below whether a tunnel may have come up, and so whether probing for
  // one makes sense.
  bool native_connect_started = false;
  std::exception_ptr failure;
  try {
    if (!profile_) throw StateError("WireGuard enrollment without a signed-in account.");
    // Copied, because the profile can change while the coroutine waits.
    const std::string user_id = profile_->user_id;
    std::string public_key = co_await wireguard_.GetOrCreatePublicKey(user_id);
    // Repeated after the waits: once another command has taken over, the status and message belong
    // to it, so this one leaves without touching them.
    if (!machine_.Accepts(operation)) co_return;
    PhaseTrace(kArea, kEnrollmentStage, "local_identity_ready");

    std::optional<DeviceRegistration> registration =
        co_await RegisterDevice(operation, std::move(public_key), token);
    // An empty result means that the session or the command moved on during the registration.
    // Refusals arrive as exceptions instead.
    if (!registration) co_return;
    PhaseTrace(kArea, kEnrollmentStage, "api_configuration_received");

    const std::string device_id = registration->configuration.device_id;
    SetCurrentDeviceId(device_id);
    // The binding is stored before the tunnel starts, so a failed save ends the attempt with no
    // tunnel to take down.
    const bool saved = co_await SaveDeviceBinding(device_id, operation, VpnProtocol::kWireGuard);
    if (!saved) {
      // For a command still in force, SaveDeviceBinding has already set the error and its message.
      // Clearing the flag keeps a storage failure from leading to OpenVPN.
      fallback_eligible_ = false;
      co_return;
    }
    if (!machine_.Accepts(operation)) co_return;

    last_device_location_ = LocationInForce();
    native_connect_started = true;
    // A refused transition means this command may no longer move the status, so the native connect
    // must not start.
    if (!machine_.Transition(operation, VpnStatus::kConnecting)) co_return;
    Notify();
    PhaseTrace(kArea, kNativeConnectStage, "native_connect_started");

    // A tunnel found up later by a recovery must not claim the location of an older connection.
    last_connected_location_.erase(VpnProtocol::kWireGuard);
    co_await wireguard_.Connect(registration->configuration);
    if (!machine_.Accepts(operation)) co_return;
    if (MarkNativeConnected(VpnProtocol::kWireGuard, operation)) {
      PhaseTrace(kArea, kNativeConnectStage, "native_connect_acknowledged");
    }
    // Success ends here, so everything after the handler deals with a failure.
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  if (const std::optional<ApiException> error = FailureAs<ApiException>(failure)) {
    if (!machine_.Accepts(operation)) co_return;
    // The service answers 409 "device_location_locked" while an OpenVPN profile holds the device.
    // The release is tried only while allowed, and the retry passes kDone, so a second such answer
    // is reported instead of looping.
    if (release == OpenVpnProfileRelease::kAllowed &&
        IsError(*error, 409, "device_location_locked")) {
      DiagnosticLog::Record(kArea, "openvpn_profile_release_required",
                            {.code = error->diagnostic_failure_code(),
                             .stage = std::string(kEnrollmentStage),
                             .http_status = error->diagnostic_http_status()});
      if (co_await ReleaseOpenVpnProfileForWireGuard(token)) {
        if (!machine_.Accepts(operation)) co_return;
        co_await EnrollAndConnect(std::move(token), identity_was_reset, operation,
                                  OpenVpnProfileRelease::kDone);
        co_return;
      }
      // The release waits on several calls and may expire the session, so the command is checked
      // again. If it still stands, the original refusal is handled below.
      if (!machine_.Accepts(operation)) co_return;
    }
    FailureTrace(kArea, kEnrollmentStage, failure, std::nullopt, "api_enrollment_failed");
    // Only an identity not yet replaced in this command is recreated. A new one that is refused as
    // well goes to the error handling below.
    if (identity_was_reset == IdentityWasReset::kNo &&
        IsError(*error, 409, "device_identity_revoked")) {
      if (co_await RecreateWireGuardIdentityForRecovery(operation)) {
        if (!machine_.Accepts(operation)) co_return;
        // A profile already released in this command is not released again for the new identity.
        co_await EnrollAndConnect(std::move(token), IdentityWasReset::kYes, operation, release);
        co_return;
      }
    }
    // Account-service refusals never fall back to OpenVPN: the flag stays clear.
    co_await HandleDeviceEnrollmentError(*error, identity_was_reset, operation);
    co_return;
  }

  const std::optional<ChannelError> channel_error = FailureAs<ChannelError>(failure);
  const std::string code = channel_error ? channel_error->code() : kUnexpectedError;
  // A failed answer does not prove that the tunnel is down, so its state is probed before an error
  // is shown. With another user's runtime a tunnel found up need not be this user's, so that case
  // is not probed.
  if (native_connect_started && code != kRuntimeOwnedByAnotherUser) {
    if (co_await RecoverNativeConnection(VpnProtocol::kWireGuard, operation)) {
      PhaseTrace(kArea, kNativeConnectStage, "native_state_recovered", code);
      co_return;
    }
  }
  // The probes can take over a second, enough for another command to have replaced this one.
  if (!machine_.Accepts(operation)) co_return;
  // A channel error from reading the public key, before the native connect began, is recorded here
  // too.
  if (channel_error) {
    RecordNativeConnectionFailure(operation, code);
    FailureTrace(kArea, kNativeConnectStage, failure, std::nullopt, "native_connect_failed");
  } else {
    DiagnosticLog::Record(kArea, "native_connect_failed",
                          {.code = code, .stage = std::string(kNativeConnectStage)});
  }
  // Another user's runtime would refuse OpenVPN just the same.
  if (code != kRuntimeOwnedByAnotherUser) fallback_eligible_ = true;
  machine_.Transition(operation, VpnStatus::kError);
  message_ = WireGuardPlatformErrorMessage(code);
}

// Registers the public key for the location in force, asking for IPv4 and IPv6 when the device is
// new and the location supports both. If the service has no IPv6 room it asks once more without
// naming families. An empty result means the reply no longer matters; failures are thrown.
QCoro::Task<std::optional<AppController::DeviceRegistration>> AppController::RegisterDevice(
    VpnOperationId operation, std::string public_key, platform::SecretBytes token) {
  const int64_t epoch = session_epoch_;
  const std::string user_id = profile_ ? profile_->user_id : std::string();
  // A sign-out, an account change or another command while the service answers drops the reply.
  const auto current = [this, epoch, user_id, operation] {
    // A signed-out state compares as an empty id, so signing out during the wait makes the ids
    // differ.
    const std::string signed_in = profile_ ? profile_->user_id : std::string();
    return IsCurrentSession(epoch) && signed_in == user_id && machine_.Accepts(operation);
  };

  const std::optional<Location>& location = LocationInForce();
  if (!location) throw StateError("Device registration without a location.");
  // The id is copied because the location in force may change during the waits below, and the
  // reference would follow it.
  const std::string location_id = location->id;
  // A device already bound keeps the address families it was enrolled with.
  const bool dual_stack =
      (!current_device_id_ || current_device_id_->empty()) && location->SupportsIpv6();

  const std::string name = co_await DeviceName();
  if (!current()) co_return std::nullopt;

  std::exception_ptr failure;
  // Only a service refusal is held back for the IPv6 check. Other failures go straight to the
  // caller.
  try {
    std::optional<std::vector<IpFamily>> families;
    if (dual_stack) families = std::vector<IpFamily>{IpFamily::kIpv4, IpFamily::kIpv6};
    DeviceConfiguration configuration =
        co_await api_.RegisterDevice(location_id, name, public_key, token, std::move(families));
    if (!current()) co_return std::nullopt;
    // The service's device list may have changed with this registration, so a fresh read is
    // requested.
    device_list_reload_requested_ = true;
    std::optional<DeviceRegistration> registration(
        DeviceRegistration{std::move(configuration), dual_stack});
    co_return registration;
  } catch (const ApiException&) {
    failure = std::current_exception();
  }
  if (!current()) co_return std::nullopt;
  const std::optional<ApiException> error = FailureAs<ApiException>(failure);
  // Only a request that asked for both families can be retried with less. A 503 "ipv6_unavailable"
  // on a request without families is thrown like other refusals.
  if (!dual_stack || !IsError(*error, 503, "ipv6_unavailable")) std::rethrow_exception(failure);

  PhaseTrace("network", kEnrollmentStage, "ipv6_enrollment_fallback", "ipv6_unavailable");
  // The same key is sent again, which is why the first call did not move it. A failure of this
  // second request goes to the caller.
  DeviceConfiguration configuration =
      co_await api_.RegisterDevice(location_id, name, public_key, token);
  if (!current()) co_return std::nullopt;
  device_list_reload_requested_ = true;
  std::optional<DeviceRegistration> registration(
      DeviceRegistration{std::move(configuration), false});
  co_return registration;
}

// The name is read from the window once and then kept. A call during that read waits for it
// instead of starting another.
QCoro::Task<std::string> AppController::DeviceName() {
  if (device_name_) {
    std::string name = *device_name_;
    co_return name;
  }
  if (device_name_loading_) {
    // The first caller's read serves every caller of this run.
    const Completion loading = *device_name_loading_;
    co_await loading.Wait();
    // The fallback covers a read that completed without leaving a name.
    std::string name = device_name_.value_or(FallbackDeviceName());
    co_return name;
  }
  Completion loading;
  // Published before the wait, so that a caller arriving meanwhile finds the read under way.
  device_name_loading_ = loading;
  // Never fails: an unreadable or empty name is the fallback name.
  std::string name = co_await window_.DeviceName();
  // The name is stored and the marker cleared before the completion is signalled, so a waiter that
  // resumes at once finds the name.
  device_name_ = name;
  device_name_loading_.reset();
  loading.Complete();
  co_return name;
}

// Returns true once the id is stored. A channel error gives false and, while the command stands,
// an error status, a message and an issue card; other exceptions pass to the caller.
QCoro::Task<bool> AppController::SaveDeviceBinding(std::string device_id, VpnOperationId operation,
                                                   VpnProtocol protocol) {
  std::exception_ptr failure;
  try {
    co_await store_.SaveCurrentDeviceId(device_id);
    // A pending id of another device stays pending.
    if (unsaved_device_binding_ == device_id) unsaved_device_binding_.reset();
    co_return true;
  } catch (const ChannelError&) {
    failure = std::current_exception();
  }
  // Written again at the next chance, whatever becomes of this command.
  unsaved_device_binding_ = device_id;
  // A replaced command keeps the id for later but must not set a status, message or card over the
  // newer command's.
  if (!machine_.Accepts(operation)) co_return false;
  FailureTrace(ProtocolTraceArea(protocol), "device_binding_storage", failure, std::nullopt,
               "device_binding_failed");

  // The dereference relies on the handler above, which catches nothing but a ChannelError.
  const std::optional<NativeError> native = NativeErrorOf(*FailureAs<ChannelError>(failure));
  DiagnosticErrorFields fields{.code = "storage_error",
                               .domain = "storage",
                               .operation = operation_name_,
                               .stage = "storage"};
  if (native) {
    fields.native_domain = native->domain;
    fields.native_code = native->code;
  }
  last_diagnostic_error_ = DiagnosticError(fields);

  machine_.Transition(operation, VpnStatus::kError);
  // Both protocols save their binding here, so the wording follows the one being connected. The
  // message and the card carry the same text.
  const std::string text = protocol == VpnProtocol::kOpenVpn
                               ? OpenVpnPlatformErrorMessage("storage_error")
                               : WireGuardPlatformErrorMessage("storage_error");
  message_ = text;
  DeviceEnrollmentIssue issue = EnrollmentIssueCard(DeviceEnrollmentIssueKind::kUnknown);
  issue.message = text;
  enrollment_issue_ = std::move(issue);
  co_return false;
}

// Returns true only when all three steps succeeded. The tunnel goes down before its profile is
// revoked, and the local profile is deleted last, so a refused revocation leaves it in place.
QCoro::Task<bool> AppController::ReleaseOpenVpnProfileForWireGuard(platform::SecretBytes token) {
  // The service revokes a profile by device id, so without one there is nothing to ask for.
  if (!current_device_id_ || current_device_id_->empty()) co_return false;
  const std::string device_id = *current_device_id_;
  const Stopwatch stopwatch(clock_);
  PhaseTrace(kArea, kProfileReleaseStage, "openvpn_profile_release_started");
  std::exception_ptr failure;
  try {
    co_await DisconnectProtocol(VpnProtocol::kOpenVpn);
    co_await api_.RevokeOpenVpnProfile(device_id, std::move(token));
    co_await openvpn_.DeleteProfile();
    PhaseTrace(kArea, kProfileReleaseStage, "openvpn_profile_release_completed", std::nullopt,
               stopwatch.ElapsedMs());
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  FailureTrace(kArea, kProfileReleaseStage, failure, stopwatch.ElapsedMs(),
               "openvpn_profile_release_failed");
  const std::optional<ApiException> error = FailureAs<ApiException>(failure);
  // An unauthorized answer means the session no longer holds, so it is ended here. The caller
  // still gets false and checks its command again.
  if (error && error->IsUnauthorized()) co_await ExpireLocalSession();
  co_return false;
}

// Replaces the account's key after the service revoked it. On false the caller goes on to report
// the original refusal, so no status or message is set here.
QCoro::Task<bool> AppController::RecreateWireGuardIdentityForRecovery(VpnOperationId operation) {
  if (!machine_.Accepts(operation) || !profile_) co_return false;
  const std::string user_id = profile_->user_id;
  PhaseTrace(kArea, kIdentityResetStage, "identity_reset_started", "automatic_revocation_recovery");
  std::exception_ptr failure;
  try {
    co_await wireguard_.RecreateIdentityForAccount(user_id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (FailureAs<ChannelError>(failure)) {
      FailureTrace(kArea, kIdentityResetStage, failure, std::nullopt, "identity_reset_failed");
    } else {
      DiagnosticLog::Record(kArea, "identity_reset_failed",
                            {.code = kUnexpectedError, .stage = kIdentityResetStage});
    }
    co_return false;
  }
  if (!machine_.Accepts(operation)) co_return false;
  // The stored binding belongs to the replaced identity. It is forgotten only after the new key
  // exists, so a failed reset keeps it.
  co_await ForgetCurrentDeviceBinding();
  PhaseTrace(kArea, kIdentityResetStage, "identity_reset_completed");
  co_return true;
}

// Returns true as soon as a probe finds the tunnel up and the connected mark is accepted. It gives
// up early when the command is replaced, which is checked before each probe and again after its
// answer.
QCoro::Task<bool> AppController::RecoverNativeConnection(VpnProtocol protocol,
                                                         VpnOperationId operation) {
  for (int probe = 1; probe <= kRecoveryProbes && machine_.Accepts(operation); ++probe) {
    bool up = false;
    try {
      up = co_await IsTunnelStillConnected(protocol);
    } catch (...) {
      // A failed probe counts as a tunnel not up yet.
    }
    if (!machine_.Accepts(operation)) co_return false;
    if (up) co_return MarkNativeConnected(protocol, operation, ConnectedMark::kCached);
    // No pause follows the last probe, as nothing would use the time.
    if (probe < kRecoveryProbes) co_await timers_.Sleep(kRecoveryProbeInterval);
  }
  co_return false;
}

void AppController::RecordNativeConnectionFailure(VpnOperationId operation, std::string code) {
  if (!machine_.Accepts(operation)) return;
  // The operation is kept beside the code, so the failure can be matched to the command it came
  // from.
  pending_native_failure_ = NativeFailureRecord{std::move(code), operation};
}

// Runs the reset as a connection command, starting in preparing, and ends when that command ends.
// It does not throw the command's failure.
QCoro::Task<> AppController::RetryAfterIdentityReset() {
  const Completion command = RunConnectionCommand(
      [this](VpnOperationId operation) { return RetryAfterIdentityResetBody(operation); },
      VpnStatus::kPreparing);
  try {
    co_await command.Wait();
  } catch (...) {
    // The runner has traced the body's failure and settled the status.
  }
}

QCoro::Task<> AppController::RetryAfterIdentityResetBody(VpnOperationId operation) {
  // The reset replaces a WireGuard key, so with another protocol chosen it stops before anything
  // is changed.
  if (connection_protocol_ != VpnProtocol::kWireGuard) {
    machine_.Transition(operation, VpnStatus::kError);
    message_ = kSelectWireGuardText;
    Notify();
    co_return;
  }
  std::optional<platform::SecretBytes> token;
  try {
    token = co_await store_.Token();
  } catch (...) {
    // An unreadable token is no token.
  }
  if (!machine_.Accepts(operation)) co_return;
  // Checked before the key is replaced: without an account, a token and a location the new
  // identity could not be enrolled.
  if (!profile_ || !token || !LocationInForce()) {
    machine_.Transition(operation, VpnStatus::kError);
    message_ = kSignInBeforeConnectingText;
    Notify();
    co_return;
  }
  message_.reset();
  enrollment_issue_.reset();
  Notify();
  // A refusal here ends the command while the old identity is still intact.
  if (!co_await PrepareConnectionNetworkProtection(VpnProtocol::kWireGuard, operation)) co_return;

  PhaseTrace(kArea, kIdentityResetStage, "identity_reset_started");
  std::exception_ptr failure;
  try {
    // Checked again because the preparation above waited, and a sign-out may have removed the
    // profile meanwhile.
    if (!profile_) throw StateError("Identity reset without a signed-in account.");
    const std::string user_id = profile_->user_id;
    co_await wireguard_.RecreateIdentityForAccount(user_id);
    // Each step is taken only while the command stands. If it is replaced after the new key is
    // made, the binding is left alone and no enrollment starts.
    if (machine_.Accepts(operation)) {
      co_await ForgetCurrentDeviceBinding();
      if (machine_.Accepts(operation)) {
        // The identity has just been replaced, so kYes stops the enrollment from recreating it
        // again if the service calls it revoked.
        co_await EnrollAndConnect(*token, IdentityWasReset::kYes, operation);
        // The enrollment reports most failures through the status instead of an exception, so the
        // status decides whether the retained protection has to be restored.
        if (machine_.Accepts(operation) && machine_.status() != VpnStatus::kConnected) {
          RetainedProtectionScope scope;
          scope.operation_id = operation;
          co_await RestoreRetainedNetworkProtection(scope);
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A refused transition means the command was replaced, so its failure text and protection
    // restore are skipped.
    if (!machine_.Transition(operation, VpnStatus::kError)) {
      Notify();
      co_return;
    }
    if (FailureAs<ChannelError>(failure)) {
      FailureTrace(kArea, kIdentityResetStage, failure, std::nullopt, "identity_reset_failed");
    }
    message_ = kIdentityResetFailedText;
    RetainedProtectionScope scope;
    // Ties the restore to this command.
    scope.operation_id = operation;
    co_await RestoreRetainedNetworkProtection(scope);
  }
  // Shows the final state on both paths, after the restore, including the failures the enrollment
  // left without notifying.
  Notify();
}

}  // namespace kivovpn::app
