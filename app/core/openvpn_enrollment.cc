// The OpenVPN road from a chosen location to a running tunnel: the account's device for this
// computer, the certificate request of its OpenVPN identity, the profile the account service signs
// (waiting out the service's "still signing" answers), the native import and connect; and the
// renewal of the certificate the user asks for, which replaces the running tunnel.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/local_failure_texts.h"
#include "app/core/platform_error_texts.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "openvpn";
constexpr char kEnrollmentStage[] = "enrollment";
constexpr char kNativeConnectStage[] = "native_connect";
constexpr char kRenewalStage[] = "certificate_renewal";
// Must stay the same as the code in the tables of platform_error_texts.cc, since both are compared
// as text.
constexpr char kRuntimeOwnedByAnotherUser[] = "runtime_owned_by_another_user";
constexpr char kUnexpectedError[] = "unexpected_error";

// One profile creation waits for the service's earlier signing at most this long, in at most
// this many calls.
constexpr int64_t kPendingBudgetMs = 45'000;
// Whichever limit is reached first ends the waiting. Leaving aside the time of the calls, waits of
// 3 seconds reach the sixth call after 15 seconds, while waits of 10 seconds stop after the fifth
// call, as 40 + 10 exceeds 45.
constexpr int kMaxProfileCalls = 6;
constexpr int64_t kDefaultPendingDelayS = 3;
constexpr int64_t kMaxPendingDelayS = 10;

// Status and code must both match, because one status carries several meanings: 409 comes with
// "device_identity_revoked" as well as with "openvpn_operation_pending".
bool IsError(const ApiException& error, int status, std::string_view code) {
  return error.status_code() == status && error.error_code() == code;
}

// Any code not named here, "unexpected_error" included, gets the general renewal text.
std::string RenewalFailureText(std::string_view code) {
  if (code == kRuntimeOwnedByAnotherUser) return kRuntimeOwnedByAnotherUserText;
  if (code == "openvpn_signer_unavailable") return kOpenVpnSignerUnavailableText;
  return kOpenVpnRenewalFailedText;
}

}  // namespace

// Goes through device, certificate request, signed profile and native connect in that order, each
// step needing the result of the one before. Accepts(operation) is asked again after the
// suspensions, so that an operation replaced meanwhile leaves without writing status or message.
// The call to itself happens at most once, since it passes IdentityWasReset::kYes.
QCoro::Task<> AppController::EnrollAndConnectOpenVpn(platform::SecretBytes token,
                                                     VpnOperationId operation,
                                                     IdentityWasReset identity_was_reset) {
  pending_native_failure_.reset();
  // After a WireGuard attempt its protection is the one retained: OpenVPN's is prepared anew.
  if (security_.kill_switch && retained_protocol_ != VpnProtocol::kOpenVpn) {
    if (!co_await PrepareConnectionNetworkProtection(VpnProtocol::kOpenVpn, operation)) co_return;
  }
  PhaseTrace(kArea, kEnrollmentStage, "profile_enrollment_started");
  // Separates failures before the client was told to connect from those after it: only the latter
  // can leave a tunnel behind that is worth recovering.
  bool native_connect_started = false;
  // Carried out of the catch block because the handling below uses co_await, which C++ does not
  // allow in a handler.
  std::exception_ptr failure;
  try {
    std::optional<LogicalDevice> device = co_await EnsureLogicalDevice(token, operation);
    if (!device || !machine_.Accepts(operation)) co_return;
    if (!profile_) throw StateError("OpenVPN enrollment without a signed-in account.");
    // Copied, as profile_ may be reset while the calls below are suspended.
    const std::string user_id = profile_->user_id;
    std::string csr = co_await openvpn_.GetOrCreateCsr(user_id, device->device_id);
    if (!machine_.Accepts(operation)) co_return;
    PhaseTrace(kArea, kEnrollmentStage, "local_identity_ready");

    std::optional<OpenVpnActivation> activation = co_await CreateReadyOpenVpnProfile(
        std::move(csr), device->device_id, device->ip_families, operation, token);
    if (!activation || !machine_.Accepts(operation)) co_return;
    PhaseTrace(kArea, kEnrollmentStage, "api_activation_received");

    native_connect_started = true;
    if (!machine_.Transition(operation, VpnStatus::kConnecting)) co_return;
    Notify();
    PhaseTrace(kArea, kNativeConnectStage, "native_connect_started");

    // A tunnel found up later by a recovery must not claim the location of an older connection.
    last_connected_location_.erase(VpnProtocol::kOpenVpn);
    co_await openvpn_.ImportAndConnect(std::move(*activation));
    if (!machine_.Accepts(operation)) co_return;
    if (MarkNativeConnected(VpnProtocol::kOpenVpn, operation)) {
      PhaseTrace(kArea, kNativeConnectStage, "native_connect_acknowledged");
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  if (const std::optional<ApiException> error = FailureAs<ApiException>(failure)) {
    if (!machine_.Accepts(operation)) co_return;
    FailureTrace(kArea, kEnrollmentStage, failure, std::nullopt, "api_enrollment_failed");
    // Tried on the first pass only. If the new identity is refused as well, the second pass
    // arrives with kYes and ends in HandleOpenVpnError, not in an endless loop.
    if (identity_was_reset == IdentityWasReset::kNo &&
        IsError(*error, 409, "device_identity_revoked")) {
      // The device belongs to the WireGuard identity: a new one makes a new device.
      if (co_await RecreateWireGuardIdentityForRecovery(operation)) {
        try {
          co_await openvpn_.DeleteProfile();
        } catch (...) {
          // The next profile replaces what is left of the old one.
        }
        if (!machine_.Accepts(operation)) co_return;
        // The token can be moved because this path returns right after the call.
        co_await EnrollAndConnectOpenVpn(std::move(token), operation, IdentityWasReset::kYes);
        co_return;
      }
    }
    co_await HandleOpenVpnError(*error, operation, identity_was_reset);
    co_return;
  }

  const std::optional<ChannelError> channel_error = FailureAs<ChannelError>(failure);
  const std::string code = channel_error ? channel_error->code() : kUnexpectedError;
  // A failed ImportAndConnect does not prove that the tunnel is down, so the native state is asked
  // before an error is shown. The code for a runtime owned by another user skips this and goes
  // straight to its message.
  if (native_connect_started && code != kRuntimeOwnedByAnotherUser) {
    if (co_await RecoverNativeConnection(VpnProtocol::kOpenVpn, operation)) {
      PhaseTrace(kArea, kNativeConnectStage, "native_state_recovered", code);
      co_return;
    }
  }
  // Asked again because the recovery suspends, and the operation may have been replaced during it.
  if (!machine_.Accepts(operation)) co_return;
  // Does not depend on native_connect_started: a ChannelError thrown by an earlier step gets its
  // text here too.
  if (channel_error) {
    RecordNativeConnectionFailure(operation, code);
    FailureTrace(kArea, kNativeConnectStage, failure, std::nullopt, "native_connect_failed");
    machine_.Transition(operation, VpnStatus::kError);
    message_ = OpenVpnPlatformErrorMessage(code);
    co_return;
  }
  // The failure is neither an ApiException nor a ChannelError, so the log gets the fixed code
  // "unexpected_error" and the user a general text.
  DiagnosticLog::Record(kArea, "native_connect_failed",
                        {.code = code, .stage = std::string(kNativeConnectStage)});
  machine_.Transition(operation, VpnStatus::kError);
  message_ = kOpenVpnTunnelNotStartedText;
}

// Returns the device already bound, or registers one. An empty result means that a step was
// refused or the operation replaced; the caller then simply leaves, so the message has to come
// from the step that failed.
QCoro::Task<std::optional<AppController::LogicalDevice>> AppController::EnsureLogicalDevice(
    platform::SecretBytes token, VpnOperationId operation) {
  // An empty id counts as no device and leads to a registration.
  if (current_device_id_ && !current_device_id_->empty()) {
    const std::string device_id = *current_device_id_;
    // The id is known but its binding is still marked as unsaved. The save is tried again first,
    // and no profile is built on the device if it fails.
    if (unsaved_device_binding_ == device_id) {
      if (!co_await SaveDeviceBinding(device_id, operation, VpnProtocol::kOpenVpn)) {
        co_return std::nullopt;
      }
    }
    // A device already bound keeps the address families it was enrolled with.
    std::optional<LogicalDevice> bound(LogicalDevice{device_id, std::nullopt});
    co_return bound;
  }

  InvalidateDeviceSnapshots();
  if (!profile_) throw StateError("OpenVPN enrollment without a signed-in account.");
  const std::string user_id = profile_->user_id;
  // The device is registered under its WireGuard key even when OpenVPN is the protocol wanted.
  // That is why EnrollAndConnectOpenVpn answers a revoked device by recreating the WireGuard
  // identity.
  std::string public_key = co_await wireguard_.GetOrCreatePublicKey(user_id);
  if (!machine_.Accepts(operation)) co_return std::nullopt;
  std::optional<DeviceRegistration> registration =
      co_await RegisterDevice(operation, std::move(public_key), token);
  if (!registration) co_return std::nullopt;

  const std::string device_id = registration->configuration.device_id;
  // Done before the save, so the controller already knows the id of the registered device if
  // saving fails.
  SetCurrentDeviceId(device_id);
  if (!co_await SaveDeviceBinding(device_id, operation, VpnProtocol::kOpenVpn)) {
    co_return std::nullopt;
  }
  if (!machine_.Accepts(operation)) co_return std::nullopt;
  last_device_location_ = LocationInForce();
  // Stays empty unless the registration asked for dual stack. CreateReadyOpenVpnProfile relies on
  // this, taking the mere presence of a list as dual stack.
  std::optional<std::vector<IpFamily>> families;
  if (registration->requested_dual_stack) {
    families = std::vector<IpFamily>{IpFamily::kIpv4, IpFamily::kIpv6};
  }
  std::optional<LogicalDevice> registered(LogicalDevice{device_id, std::move(families)});
  co_return registered;
}

// Asks for the profile with the given families and, if the service has no IPv6 to offer, once more
// without any. Failures other than an ApiException pass straight through to the caller.
QCoro::Task<std::optional<OpenVpnActivation>> AppController::CreateReadyOpenVpnProfile(
    std::string csr, std::string device_id, std::optional<std::vector<IpFamily>> ip_families,
    VpnOperationId operation, platform::SecretBytes token) {
  const bool dual_stack = ip_families.has_value();
  std::exception_ptr failure;
  try {
    // The request, the device id and the token are copied here because the second attempt may need
    // them; only the family list is given away.
    std::optional<OpenVpnActivation> activation = co_await CreateOpenVpnProfileWithPendingRetries(
        csr, device_id, operation, token, std::move(ip_families));
    co_return activation;
  } catch (const ApiException&) {
    failure = std::current_exception();
  }
  if (!machine_.Accepts(operation)) co_return std::nullopt;
  const std::optional<ApiException> error = FailureAs<ApiException>(failure);
  // Without a family list there is nothing to fall back from, so a device bound earlier gets the
  // error as it is. Rethrowing the stored exception keeps its status and code for
  // EnrollAndConnectOpenVpn.
  if (!dual_stack || !IsError(*error, 503, "ipv6_unavailable")) std::rethrow_exception(failure);

  PhaseTrace(kArea, kEnrollmentStage, "ipv6_profile_fallback", "ipv6_unavailable");
  // A fresh call, and so a fresh budget: the second attempt again has up to six calls and 45
  // seconds.
  std::optional<OpenVpnActivation> activation = co_await CreateOpenVpnProfileWithPendingRetries(
      std::move(csr), std::move(device_id), operation, std::move(token), std::nullopt);
  co_return activation;
}

// Repeats the call while the service answers that an earlier signing is still pending. It ends
// with the profile, with the exception of the last call, or empty once the operation is no longer
// accepted.
QCoro::Task<std::optional<OpenVpnActivation>> AppController::CreateOpenVpnProfileWithPendingRetries(
    std::string csr, std::string device_id, VpnOperationId operation, platform::SecretBytes token,
    std::optional<std::vector<IpFamily>> ip_families) {
  // Monotonic, so a change of the system clock neither shortens nor stretches the budget.
  const int64_t start_ms = clock_.MonotonicMilliseconds();
  const int64_t deadline_ms = start_ms + kPendingBudgetMs;
  int attempt = 1;
  bool waiting_shown = false;
  // The waiting text goes with the creation, unless something else has been said since.
  const auto clear_waiting = [this, &waiting_shown] {
    if (waiting_shown && message_ == kOpenVpnPreparationContinuesText) {
      message_.reset();
      Notify();
    }
    waiting_shown = false;
  };

  while (machine_.Accepts(operation)) {
    std::exception_ptr failure;
    try {
      OpenVpnActivation activation =
          co_await api_.CreateOpenVpnProfile(csr, device_id, ip_families, token);
      clear_waiting();
      std::optional<OpenVpnActivation> ready(std::move(activation));
      co_return ready;
    } catch (...) {
      failure = std::current_exception();
    }
    const std::optional<ApiException> error = FailureAs<ApiException>(failure);
    // Only the pending answer is worth waiting for; any other failure goes to the caller at once.
    if (!error || !IsError(*error, 409, "openvpn_operation_pending")) {
      clear_waiting();
      std::rethrow_exception(failure);
    }
    if (!machine_.Accepts(operation)) break;

    // No Retry-After gives 3 seconds, 30 gives 10, and a negative value gives 0, which means
    // calling again without a pause.
    const int64_t delay_s = std::clamp<int64_t>(
        error->retry_after_seconds().value_or(kDefaultPendingDelayS), 0, kMaxPendingDelayS);
    const int64_t now_ms = clock_.MonotonicMilliseconds();
    const int64_t elapsed_ms = now_ms - start_ms;
    // The coming wait is counted before it starts: after 40 seconds a wait of 10 would end at 50,
    // past the 45 allowed, so the code gives up now and does not sleep in vain. A wait ending
    // exactly at the deadline is still taken.
    if (attempt >= kMaxProfileCalls || now_ms + delay_s * 1000 > deadline_ms) {
      DiagnosticLog::Record(kArea, "profile_pending_exhausted",
                            {.code = error->diagnostic_failure_code(),
                             .stage = std::string(kEnrollmentStage),
                             .duration_ms = elapsed_ms,
                             .attempt = attempt});
      clear_waiting();
      std::rethrow_exception(failure);
    }
    // Logs the Retry-After as the service sent it, possibly empty, not the clamped delay that is
    // slept.
    DiagnosticLog::Record(kArea, "profile_pending_wait",
                          {.stage = std::string(kEnrollmentStage),
                           .duration_ms = elapsed_ms,
                           .attempt = attempt,
                           .count = error->retry_after_seconds()});
    // The wait is explained only while the kill switch is on and OpenVPN's protection is retained.
    // The flag keeps the text from being set again on later rounds, where it could cover a newer
    // message.
    if (!waiting_shown && security_.kill_switch && retained_protocol_ == VpnProtocol::kOpenVpn) {
      message_ = kOpenVpnPreparationContinuesText;
      waiting_shown = true;
      Notify();
    }
    // A replaced operation is noticed after the sleep by the loop condition, before another call
    // is made.
    co_await timers_.Sleep(std::chrono::seconds(delay_s));
    ++attempt;
  }
  // Reached only when the operation is no longer accepted; the other ways out have returned or
  // thrown.
  clear_waiting();
  co_return std::nullopt;
}

QCoro::Task<> AppController::RenewOpenVpnProfile() {
  // A running tunnel is taken down first, so the command starts as disconnecting; otherwise it
  // starts right at the preparation.
  const VpnStatus initial = machine_.status() == VpnStatus::kConnected ? VpnStatus::kDisconnecting
                                                                       : VpnStatus::kPreparing;
  const Completion command = RunConnectionCommand(
      [this](VpnOperationId operation) { return RenewOpenVpnProfileBody(operation); }, initial);
  try {
    co_await command.Wait();
  } catch (...) {
    // The runner has traced the body's failure and settled the status.
  }
}

// Prepares the OpenVPN protection, stops the old tunnel, then gets a new certificate and connects
// with it. The protection comes first so that it is in place before the tunnel goes down.
QCoro::Task<> AppController::RenewOpenVpnProfileBody(VpnOperationId operation) {
  std::optional<platform::SecretBytes> token;
  try {
    token = co_await store_.Token();
  } catch (...) {
    // An unreadable token is no token.
  }
  if (!machine_.Accepts(operation)) co_return;
  operation_name_ = "renew";
  // The renewal needs a device that already exists: unlike EnsureLogicalDevice, it does not
  // register one.
  if (!token || !profile_ || !current_device_id_ || current_device_id_->empty()) {
    machine_.Transition(operation, VpnStatus::kError);
    message_ = kSignInBeforeRenewalText;
    Notify();
    co_return;
  }
  const std::string user_id = profile_->user_id;
  const std::string device_id = *current_device_id_;
  // Noted before the steps below, which reset active_protocol_ and may change what is retained.
  // With no tunnel active, the retained protocol tells what has to be stopped.
  const std::optional<VpnProtocol> running =
      active_protocol_ ? active_protocol_ : retained_protocol_;

  bool native_connect_started = false;
  std::exception_ptr failure;
  try {
    // Runs once; the loop exists for its break. A break, unlike co_return, still reaches the
    // restoring of the retained protection and the last Notify.
    do {
      if (!co_await PrepareConnectionNetworkProtection(VpnProtocol::kOpenVpn, operation)) break;
      // Without a kill switch the active tunnel is disconnected as a whole. With it, the way to
      // stop depends on the protocol, and if neither was running there is nothing to stop.
      if (!security_.kill_switch) {
        co_await DisconnectActiveTunnel();
      } else if (running == VpnProtocol::kWireGuard) {
        co_await DisconnectProtocol(VpnProtocol::kWireGuard);
      } else if (running == VpnProtocol::kOpenVpn) {
        // The tunnel stops while its protection stays in force.
        co_await openvpn_.SuspendForMigration();
      }
      if (!machine_.Accepts(operation)) break;
      machine_.Transition(operation, VpnStatus::kDisconnected);
      active_protocol_.reset();
      connected_location_id_.reset();
      SetConnectedAt(std::nullopt);
      // Under a retained protection the kill switch still blocks: the screens must not be told
      // the tunnel is simply down.
      if (!retained_protocol_) Notify();
      machine_.Transition(operation, VpnStatus::kPreparing);
      Notify();

      // The old tunnel is down from here on, so a failure in these steps leaves no connection to
      // return to.
      std::string csr = co_await openvpn_.RenewCsr(user_id, device_id);
      if (!machine_.Accepts(operation)) break;
      // Called once: a "still pending" answer is not waited out as in
      // CreateOpenVpnProfileWithPendingRetries but handled below like any other API error.
      OpenVpnActivation activation =
          co_await api_.RenewOpenVpnProfile(std::move(csr), device_id, *token);
      if (!machine_.Accepts(operation)) break;
      native_connect_started = true;
      if (!machine_.Transition(operation, VpnStatus::kConnecting)) break;
      Notify();
      last_connected_location_.erase(VpnProtocol::kOpenVpn);
      co_await openvpn_.ImportAndConnect(std::move(activation));
      if (!machine_.Accepts(operation)) break;
      MarkNativeConnected(VpnProtocol::kOpenVpn, operation);
    } while (false);
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    const std::optional<ApiException> error = FailureAs<ApiException>(failure);
    const std::optional<ChannelError> channel_error = FailureAs<ChannelError>(failure);
    const std::string code = channel_error ? channel_error->code() : kUnexpectedError;
    bool recovered = false;
    // An API error came from the service and says nothing about a tunnel, so the native state is
    // asked only for other failures after the connect began.
    if (!error && native_connect_started && code != kRuntimeOwnedByAnotherUser) {
      recovered = co_await RecoverNativeConnection(VpnProtocol::kOpenVpn, operation);
    }
    if (error) {
      if (machine_.Accepts(operation)) {
        FailureTrace(kArea, kRenewalStage, failure, std::nullopt, "certificate_renewal_failed");
        last_diagnostic_error_ = ApiFailureDiagnostic(*error, "renew", kRenewalStage);
        co_await HandleOpenVpnError(*error, operation);
      }
    } else if (!recovered && machine_.Transition(operation, VpnStatus::kError)) {
      if (channel_error) {
        FailureTrace(kArea, kRenewalStage, failure, std::nullopt, "certificate_renewal_failed");
      } else {
        DiagnosticLog::Record(kArea, "certificate_renewal_failed",
                              {.code = code, .stage = std::string(kRenewalStage)});
      }
      message_ = RenewalFailureText(code);
    }
  }

  // Covers failures and early breaks alike, as long as this operation is still the current one and
  // no tunnel is up. A replaced operation leaves the protection to its successor.
  if (machine_.Accepts(operation) && machine_.status() != VpnStatus::kConnected) {
    RetainedProtectionScope scope;
    scope.message = kOpenVpnRenewalKillSwitchText;
    scope.operation_id = operation;
    co_await RestoreRetainedNetworkProtection(std::move(scope));
  }
  Notify();
}

}  // namespace kivovpn::app
