// The front half of the connection road: the one runner every connection command goes through
// (a second caller joins the running command), quick connect and retry, the choice of location and
// protocol, the kill switch prepared before a connect, and the marks "connected" and the connected
// time.
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/platform_error_texts.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/model/location_directory.h"
#include "app/runtime/detach.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kCommandArea[] = "connection";
// Handed over when a command starts and again when its tunnel is marked connected.
constexpr std::chrono::milliseconds kIgnoreConnectivityAfterCommand{12000};
// Upper bound for SetConnectedAt, so a wildly wrong clock or timestamp cannot produce a connected
// time longer than this.
constexpr int64_t kMaxCarriedConnectedSeconds = 31536000;  // 365 days

std::string PlatformMessage(VpnProtocol protocol, std::string_view code) {
  return protocol == VpnProtocol::kOpenVpn ? OpenVpnPlatformErrorMessage(code)
                                           : WireGuardPlatformErrorMessage(code);
}

}  // namespace

// Starts a command, or joins the running one, and returns the Completion to wait on. A refusal
// returns one that is already complete, so a waiter does not hang, but it also cannot tell a
// refusal from a finished command. Callers read the outcome from the controller's state.
Completion AppController::RunConnectionCommand(CommandBody body, VpnStatus initial_status,
                                               DuringUpdate during_update) {
  Completion refused;
  refused.Complete();
  if ((update_installing_ && during_update == DuringUpdate::kRefused) || signing_out_ ||
      revoking_current_device_ || pending_preference_saves_ > 0 || pending_security_saves_ > 0) {
    return refused;
  }
  if (RuntimeOwnedByAnotherUser()) {
    message_ = kRuntimeOwnedByAnotherUserText;
    Notify();
    return refused;
  }
  // Cleared for a joining caller too, since the join is decided further down.
  deferred_startup_auto_connect_ = false;
  if (runtime_verification_pending_) {
    // The verification runs instead; its failure is traced, never handed to the caller.
    Completion verified;
    // The lambda captures nothing on purpose. A coroutine lambda's captures live in the closure,
    // which is gone once this statement ends, while its parameters are copied into the coroutine
    // frame and last until it finishes.
    Detach(kCommandArea, [](AppController* self, Completion done) -> QCoro::Task<> {
      try {
        co_await self->RetryRuntimeVerification();
      } catch (...) {
        FailureTrace(kCommandArea, "runtime_verification", std::current_exception(), std::nullopt);
      }
      done.Complete();
    }(this, verified));
    return verified;
  }
  // The joiner's own body and initial status are dropped. A disconnect requested while a connect
  // is running therefore waits for that connect and does not disconnect.
  if (running_command_) return *running_command_;

  VpnOperationId operation = 0;
  try {
    operation = machine_.Begin(initial_status);
  } catch (...) {
    // A status the table does not let a command start from: nothing changes.
    FailureTrace(kCommandArea, "command_begin", std::current_exception(), std::nullopt,
                 "command_refused");
    return refused;
  }
  native_protection_seen_active_ = true;
  ++diagnostics_generation_;
  // A diagnostic run that overlaps a connection command drops its results.
  app_diagnostics_->AdvanceRunId();
  last_diagnostic_error_.reset();
  operation_name_ = initial_status == VpnStatus::kDisconnecting ? "disconnect" : "connect";
  // A snapshot for the command: LocationInForce reads it while the command runs, so a location
  // picked in the meantime does not redirect the attempt halfway.
  command_location_ = selected_location_;
  pending_native_failure_.reset();
  Completion completion;
  // Must be set before ExecuteConnectionCommand is called. A QCoro task runs at once up to its
  // first suspension, so a short command may finish inside that call. Setting this afterwards
  // would leave a finished command registered as running.
  running_command_ = completion;
  running_command_operation_ = operation;
  Notify();
  Detach(kCommandArea, ExecuteConnectionCommand(operation, std::move(body), completion));
  // The local copy is returned because running_command_ may already have been cleared by a command
  // that finished at once.
  return completion;
}

// Runs the body and then cleans up whether it returned or threw. The body is taken by value so
// that its captures live in this coroutine's frame for as long as it is awaited.
QCoro::Task<> AppController::ExecuteConnectionCommand(VpnOperationId operation, CommandBody body,
                                                      Completion completion) {
  std::exception_ptr failure;
  try {
    co_await body(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  // Joiners are never thrown at: the failure is traced and the command still ends.
  if (failure) FailureTrace(kCommandArea, operation_name_, failure, std::nullopt, "command_failed");
  completion.Complete();

  FinishDiagnosticOperation(operation);
  // Only a failure noted for this operation is dropped; one that belongs to another operation
  // stays.
  if (pending_native_failure_ && pending_native_failure_->operation == operation) {
    pending_native_failure_.reset();
  }
  machine_.Finish(operation);
  bool reload_devices = false;
  // The id is compared so that a late finish cannot clear the registration of a newer command.
  if (running_command_ && running_command_operation_ == operation) {
    running_command_.reset();
    command_location_.reset();
    // The exchange reads and clears the request in one step, so each request is served once.
    if (std::exchange(bootstrap_refresh_requested_, false)) api_.InvalidateBootstrapCache();
    reload_devices = std::exchange(device_list_reload_requested_, false);
  }
  Notify();
  // Once the tunnel has settled, so that the reload does not race its routes; the devices page
  // then lists the device this command registered without being refreshed by hand.
  if (reload_devices) Detach("devices", RefreshDevices());
}

// The main button: one call either connects or disconnects. The direction is decided here, before
// the command starts, and passed to the body, so a state change in between cannot turn a
// disconnect into a connect.
QCoro::Task<> AppController::QuickConnect() {
  const VpnStatus initial =
      RequiresExplicitDisconnect() ? VpnStatus::kDisconnecting : VpnStatus::kPreparing;
  const ToggleDirection direction = initial == VpnStatus::kDisconnecting
                                        ? ToggleDirection::kDisconnect
                                        : ToggleDirection::kConnect;
  const Completion command = RunConnectionCommand(
      [this, direction](VpnOperationId operation) {
        return QuickConnectBody(operation, direction);
      },
      initial);
  co_await command.Wait();
}

// Works through the reasons not to connect before handing over to ToggleConnection: no profile,
// OpenVPN absent, a location the preference cannot use, no location at all. After each wait it
// checks that the operation is still accepted, because a superseded command must not write status
// or messages.
QCoro::Task<> AppController::QuickConnectBody(VpnOperationId operation, ToggleDirection direction) {
  if (direction == ToggleDirection::kDisconnect) {
    co_await ToggleConnection(operation, ToggleDirection::kDisconnect);
    co_return;
  }
  if (!ProfileLoaded()) {
    sign_in_prompt_ = true;
    // A missing sign-in is answered with a prompt, not an error, so the status goes back to
    // disconnected and any old message is cleared.
    machine_.Transition(operation, VpnStatus::kDisconnected);
    message_.reset();
    Notify();
    co_return;
  }
  // A location held back only by OpenVPN's absence is not to blame, and that absence may be
  // over: OpenVPN's availability is read again before anything is refused for it.
  const auto fit = [this] {
    return selected_location_
               ? FitOf(*selected_location_)
               : FitOfGroup(locations_, openvpn_availability(), protocol_preference_);
  };
  if (!selected_location_unavailable_ && fit() == LocationFit::kOpenVpnUnavailable) {
    co_await RecheckOpenVpnRuntime();
    if (!machine_.Accepts(operation)) co_return;
    if (fit() == LocationFit::kOpenVpnUnavailable) {
      RefuseOpenVpnUnavailable(operation);
      co_return;
    }
  }
  if (selected_location_ && !LocationSupportsPreference(*selected_location_)) {
    // A false result means the operation is no longer the current one; leaving at once keeps its
    // message and page change away from the newer state.
    if (!machine_.Transition(operation, VpnStatus::kError)) co_return;
    message_ = kLocationIncompatibleText;
    section_ = AppSection::kLocations;
    Notify();
    co_return;
  }
  if (!selected_location_) {
    // A chosen location that has become unavailable is reported to the user. Picking another one
    // automatically would connect them somewhere they did not ask for.
    if (selected_location_unavailable_) {
      if (!machine_.Transition(operation, VpnStatus::kError)) co_return;
      message_ = kSelectedLocationUnavailableText;
      section_ = AppSection::kLocations;
      Notify();
      co_return;
    }
    // Automatic looks for WireGuard first, then the first location the preference can use.
    std::optional<Location> candidate = PreferredLocationForGroup(
        locations_, openvpn_availability(), protocol_preference_, std::nullopt);
    if (!candidate) {
      if (!machine_.Transition(operation, VpnStatus::kError)) co_return;
      message_ = kNoCompatibleLocationText;
      Notify();
      co_return;
    }
    // The automatic choice goes through the same selection step as a manual one and carries the
    // operation id. If it is not saved, the connect stops with the preference message.
    const bool saved = co_await SelectLocation(std::move(*candidate), operation);
    if (!saved) {
      if (!machine_.Transition(operation, VpnStatus::kError)) co_return;
      message_ = preference_message_;
      Notify();
      co_return;
    }
  }
  if (!machine_.Accepts(operation)) co_return;
  co_await ToggleConnection(operation, ToggleDirection::kConnect);
}

QCoro::Task<> AppController::ToggleConnection(VpnOperationId operation, ToggleDirection direction) {
  CancelAutomaticReconnect();
  IgnoreConnectivityEvents(kIgnoreConnectivityAfterCommand);
  if (direction == ToggleDirection::kDisconnect) {
    co_await DisconnectBranch(operation);
  } else {
    co_await StartDeviceConnection(operation);
  }
}

// Order of choice: a forced protocol, then the fixed preference, then automatic. Automatic takes
// WireGuard when the location offers it, even if OpenVPN is offered too. A location with OpenVPN
// only gives OpenVPN while it is available and nothing otherwise. Forced and fixed results are not
// checked against the location here; StartDeviceConnection does that.
std::optional<VpnProtocol> AppController::ProtocolForConnection(
    std::optional<VpnProtocol> forced) const {
  if (forced) return forced;
  if (protocol_preference_ != VpnProtocolPreference::kAutomatic) return connection_protocol_;
  const std::optional<Location>& location = LocationInForce();
  if (!location) return std::nullopt;
  if (location->Offers(VpnProtocol::kWireGuard)) return VpnProtocol::kWireGuard;
  if (openvpn_available_ && location->Offers(VpnProtocol::kOpenVpn)) return VpnProtocol::kOpenVpn;
  return std::nullopt;
}

// Uses an enrollment issue where the other refusals set message_. Does nothing when the operation
// has been superseded.
void AppController::RefuseOpenVpnUnavailable(VpnOperationId operation) {
  if (!machine_.Transition(operation, VpnStatus::kError)) return;
  enrollment_issue_ = OpenVpnIssue(DeviceEnrollmentIssueKind::kOpenVpnSignerUnavailable,
                                   kOpenVpnComponentUnavailableText);
  Notify();
}

// Checks everything a tunnel needs, then brings it up with at most one fallback from WireGuard to
// OpenVPN. Refusals end in an error status with a text. The order matters: the protocol is settled
// before the subscription check, and the kill switch is prepared only after that check, so a
// refused account does not get its traffic blocked.
QCoro::Task<> AppController::StartDeviceConnection(VpnOperationId operation,
                                                   std::optional<VpnProtocol> forced_protocol,
                                                   MigrationCheck migration_check) {
  IgnoreConnectivityEvents(kIgnoreConnectivityAfterCommand);
  std::optional<platform::SecretBytes> token;
  try {
    token = co_await store_.Token();
  } catch (...) {
    // An unreadable token is no token.
  }
  if (!machine_.Accepts(operation)) co_return;
  // A renewal keeps its own name, which is also the stage written to the failure trace.
  if (operation_name_ != "renew") operation_name_ = "connect";

  const auto refuse = [this, operation](std::string text) {
    if (!machine_.Transition(operation, VpnStatus::kError)) return;
    message_ = std::move(text);
    Notify();
  };
  if (!ProfileLoaded() || !token) {
    refuse(kSignInBeforeConnectingText);
    co_return;
  }
  if (!LocationInForce()) {
    refuse(kChooseLocationText);
    co_return;
  }
  // A protocol that was forced or fixed by preference is a deliberate choice, so only the
  // automatic preference may switch to the other one.
  const bool fallback_allowed =
      !forced_protocol && protocol_preference_ == VpnProtocolPreference::kAutomatic;
  std::optional<VpnProtocol> chosen = ProtocolForConnection(forced_protocol);
  // Captures chosen by reference: it is called again after the recheck and must judge the newly
  // computed protocol.
  const auto held_back_by_openvpn = [this, &chosen] {
    if (openvpn_available_) return false;
    return chosen
               ? *chosen == VpnProtocol::kOpenVpn
               : LocationInForce() && FitOf(*LocationInForce()) == LocationFit::kOpenVpnUnavailable;
  };
  if (held_back_by_openvpn()) {
    // Read again before refusing: the service that answers may have started since.
    co_await RecheckOpenVpnRuntime();
    if (!machine_.Accepts(operation)) co_return;
    // The location is looked up again because it may have been cleared during the wait, and the
    // code below dereferences it.
    if (!LocationInForce()) {
      refuse(kChooseLocationText);
      co_return;
    }
    chosen = ProtocolForConnection(forced_protocol);
  }
  // Nothing chosen has two causes with different answers: the location needs OpenVPN and it is
  // absent, or no protocol fits at all.
  if (!chosen) {
    if (held_back_by_openvpn()) {
      RefuseOpenVpnUnavailable(operation);
    } else {
      refuse(kNoCompatibleProtocolText);
    }
    co_return;
  }
  VpnProtocol protocol = *chosen;
  connection_protocol_ = protocol;

  // While a location change is under way no second tunnel is started; the user gets a notice and
  // the status returns to disconnected, not to error.
  if (LocationMigrationActive()) {
    if (protocol == VpnProtocol::kOpenVpn && machine_.status() == VpnStatus::kDisconnected) {
      location_change_destination_protocol_ = VpnProtocol::kOpenVpn;
    }
    message_ = kLocationChangeInProgressText;
    machine_.Transition(operation, VpnStatus::kDisconnected);
    Notify();
    co_return;
  }
  // Reached with a forced or fixed protocol the location lacks; the automatic choice has already
  // looked at what it offers.
  if (!LocationInForce()->Offers(protocol)) {
    refuse(protocol == VpnProtocol::kOpenVpn ? kOpenVpnNotOnLocationText
                                             : kProtocolNotOnLocationText);
    co_return;
  }
  if (protocol == VpnProtocol::kOpenVpn && !openvpn_available_) {
    RefuseOpenVpnUnavailable(operation);
    co_return;
  }

  // Remembered before the wait so that a sign-out or a new sign-in during the subscription check
  // is noticed, even if the operation itself is still accepted.
  const int64_t epoch = session_epoch_;
  const bool may_go_on = co_await CheckSubscriptionBeforeConnection(*token, operation);
  if (!may_go_on || !IsCurrentSession(epoch) || !machine_.Accepts(operation)) {
    co_await FinishAbandonedSubscriptionPreflight(operation);
    co_return;
  }
  // On false the helper has already dealt with the status, the message and the restore, so nothing
  // is added here.
  if (!co_await PrepareConnectionNetworkProtection(protocol, operation)) co_return;

  if (protocol == VpnProtocol::kOpenVpn && migration_check == MigrationCheck::kCheck) {
    const bool taken_over = co_await EnsureSelectedLocationMatchesDevice(operation);
    if (taken_over) {
      if (machine_.Accepts(operation) && machine_.status() != VpnStatus::kConnected) {
        RetainedProtectionScope scope;
        // The most specific text available wins: the migration's message, then the general one,
        // then a fixed fallback.
        scope.message = migration_message_ ? *migration_message_
                        : message_         ? *message_
                                           : std::string(kOpenVpnPreparationContinuesText);
        scope.operation_id = operation;
        const bool restored = co_await RestoreRetainedNetworkProtection(std::move(scope));
        const VpnStatus status = machine_.status();
        // With nothing restored, no other step here would move the status out of a transitional
        // state, and the user would see it as still working.
        if (!restored && (status == VpnStatus::kPreparing || status == VpnStatus::kDisconnecting)) {
          machine_.Transition(operation, VpnStatus::kDisconnected);
        }
      }
      Notify();
      co_return;
    }
  }

  if (!machine_.Accepts(operation)) co_return;
  message_.reset();
  enrollment_issue_.reset();
  Notify();
  PhaseTrace(ProtocolTraceArea(protocol), "connection", "connection_started");

  std::exception_ptr failure;
  try {
    if (protocol == VpnProtocol::kWireGuard) {
      // The other protocol's tunnel is taken down first, so the two do not run together. If the
      // operation is superseded during that wait, no new tunnel is started.
      if (active_protocol_ == VpnProtocol::kOpenVpn) {
        co_await DisconnectProtocol(VpnProtocol::kOpenVpn);
        if (!machine_.Accepts(operation)) co_return;
      }
      // Cleared before the attempt so that a mark left by an earlier one cannot trigger the
      // fallback.
      fallback_eligible_ = false;
      co_await EnrollAndConnect(*token, IdentityWasReset::kNo, operation);
      const std::optional<Location>& location = LocationInForce();
      // The fallback needs all of these: automatic preference, a current operation, no connection,
      // an attempt marked as eligible, and OpenVPN both available and offered here. A WireGuard
      // failure that was not marked eligible keeps its own message.
      if (fallback_allowed && machine_.Accepts(operation) &&
          machine_.status() != VpnStatus::kConnected && fallback_eligible_ && openvpn_available_ &&
          location && location->Offers(VpnProtocol::kOpenVpn)) {
        // Once per command: the OpenVPN attempt never sets the flag again for this road.
        fallback_eligible_ = false;
        protocol = VpnProtocol::kOpenVpn;
        connection_protocol_ = protocol;
        machine_.Transition(operation, VpnStatus::kPreparing);
        message_.reset();
        enrollment_issue_.reset();
        Notify();
        co_await EnrollAndConnectOpenVpn(*token, operation);
      }
    } else {
      if (active_protocol_ == VpnProtocol::kWireGuard) {
        co_await DisconnectProtocol(VpnProtocol::kWireGuard);
        if (!machine_.Accepts(operation)) co_return;
      }
      co_await EnrollAndConnectOpenVpn(*token, operation);
    }
    // The attempt ended without an exception but also without a tunnel, so protection kept for the
    // kill switch is put back in force.
    if (machine_.Accepts(operation) && machine_.status() != VpnStatus::kConnected) {
      RetainedProtectionScope scope;
      scope.operation_id = operation;
      co_await RestoreRetainedNetworkProtection(std::move(scope));
    }
  } catch (...) {
    // Handled after the block because C++ does not allow co_await inside a catch handler, and the
    // recovery has to wait.
    failure = std::current_exception();
  }

  if (failure) {
    bool refused = false;
    try {
      // The transition can refuse by returning false or by throwing. Both mean the error may not
      // be shown, so both end the road here.
      refused = !machine_.Transition(operation, VpnStatus::kError);
    } catch (...) {
      refused = true;
    }
    if (refused) co_return;
    // A failure with a channel code gets that code's text for the protocol last tried, which after
    // a fallback is OpenVPN. One without a code gets a general text.
    const std::optional<std::string> code = ChannelErrorCodeOf(failure);
    if (code) {
      FailureTrace(ProtocolTraceArea(protocol), "connection", failure, std::nullopt,
                   "connection_failed");
      message_ = PlatformMessage(protocol, *code);
    } else {
      PhaseTrace(ProtocolTraceArea(protocol), "connection", "connection_failed",
                 "unexpected_error");
      message_ = protocol == VpnProtocol::kOpenVpn ? kOpenVpnTunnelNotStartedText
                                                   : kWireGuardUnidentifiedErrorText;
    }
    RetainedProtectionScope scope;
    scope.operation_id = operation;
    co_await RestoreRetainedNetworkProtection(std::move(scope));
  }
  Notify();
}

// Returns true when the connect may go on, which includes the kill switch being off. It returns
// false when the preparation failed or the operation was superseded, even if the preparation
// itself succeeded.
QCoro::Task<bool> AppController::PrepareConnectionNetworkProtection(VpnProtocol protocol,
                                                                    VpnOperationId operation) {
  if (!security_.kill_switch) co_return true;
  const char* area = ProtocolTraceArea(protocol);
  const std::string stage = "network_protection_prepare";
  PhaseTrace(area, stage, "network_protection_prepare_started");
  const Stopwatch stopwatch(clock_);
  std::exception_ptr failure;
  try {
    if (protocol == VpnProtocol::kOpenVpn) {
      co_await openvpn_.PrepareNetworkProtection();
    } else {
      co_await wireguard_.PrepareNetworkProtection();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!machine_.Accepts(operation)) co_return false;
  if (!failure) {
    // The switch may have been turned off meanwhile: then nothing is kept for it.
    if (security_.kill_switch) retained_protocol_ = protocol;
    PhaseTrace(area, stage, "network_protection_prepare_succeeded", std::nullopt,
               stopwatch.ElapsedMs());
    co_return true;
  }
  FailureTrace(area, stage, failure, stopwatch.ElapsedMs(), "network_protection_prepare_failed");
  RetainedProtectionScope scope;
  scope.operation_id = operation;
  const bool restored = co_await RestoreRetainedNetworkProtection(std::move(scope));
  // The error is shown only when no earlier protection could be restored; otherwise the restore's
  // own outcome stands.
  if (!restored) {
    if (machine_.Transition(operation, VpnStatus::kError)) {
      const std::optional<std::string> code = ChannelErrorCodeOf(failure);
      message_ = code ? PlatformMessage(protocol, *code) : kKillSwitchPreparationFailedText;
    }
  }
  Notify();
  co_return false;
}

// Moves the status to connected and resets what belonged to the time before: pending verification,
// retained protection, missed checks and messages. The transition comes first, so a superseded
// operation returns false and changes nothing.
bool AppController::MarkNativeConnected(VpnProtocol protocol, VpnOperationId operation,
                                        ConnectedMark mark) {
  if (!machine_.Transition(operation, VpnStatus::kConnected)) return false;
  native_protection_seen_active_ = true;
  ClearRuntimeVerification();
  tunnel_state_unconfirmed_ = false;
  active_protocol_ = protocol;
  retained_protocol_.reset();
  const std::optional<Location>& location = LocationInForce();
  // Only a fresh connection records the location in force as the tunnel's. For other marks the
  // tunnel may lead elsewhere than the current selection, so the id last recorded for this
  // protocol is used, or none if there is none.
  if (mark == ConnectedMark::kFresh && location) last_connected_location_[protocol] = location->id;
  const auto last = last_connected_location_.find(protocol);
  connected_location_id_ =
      last == last_connected_location_.end() ? std::nullopt : std::optional(last->second);
  consecutive_misses_ = 0;
  consecutive_probe_errors_ = 0;
  unconfirmed_by_health_check_ = false;
  SetConnectedAt(clock_.UtcMicroseconds());
  if (connected_location_id_) RecordRecentLocation(*connected_location_id_);
  message_.reset();
  enrollment_issue_.reset();
  IgnoreConnectivityEvents(kIgnoreConnectivityAfterCommand);
  return true;
}

// Splits the connected time into whole seconds already passed and a monotonic start for the rest,
// so later changes to the wall clock do not affect it. A start 90.7 seconds ago gives an offset of
// 90; a start in the future gives a negative number and is clamped to 0. Null clears everything.
void AppController::SetConnectedAt(std::optional<int64_t> utc_microseconds) {
  connected_at_us_ = utc_microseconds;
  connected_stopwatch_started_ms_.reset();
  connected_offset_s_ = 0;
  if (!utc_microseconds) return;
  const int64_t seconds = (clock_.UtcMicroseconds() - *utc_microseconds) / 1000000;
  connected_offset_s_ = std::clamp<int64_t>(seconds, 0, kMaxCarriedConnectedSeconds);
  connected_stopwatch_started_ms_ = clock_.MonotonicMilliseconds();
}

// With an offset of 90 seconds and 5000 ms on the monotonic clock since then, the result is 95000
// ms. Without a start time it is zero.
std::chrono::milliseconds AppController::ConnectedDuration() const {
  const int64_t running_ms = connected_stopwatch_started_ms_
                                 ? clock_.MonotonicMilliseconds() - *connected_stopwatch_started_ms_
                                 : 0;
  return std::chrono::milliseconds(running_ms) + std::chrono::seconds(connected_offset_s_);
}

bool AppController::CanRetryConnection() const {
  if (!ProfileLoaded() || IsBusy() || active_protocol_ ||
      machine_.status() == VpnStatus::kConnected || tunnel_state_unconfirmed_ ||
      runtime_verification_pending_ || RuntimeOwnedByAnotherUser() || LocationMigrationActive()) {
    return false;
  }
  // Retained protection rules out a retry unless it is blocking traffic, when a retry is a way
  // back online.
  return !retained_protocol_ || RetainedProtectionBlocksTraffic();
}

// The condition is checked here as well as wherever the button is drawn, since the state may have
// changed before the call.
QCoro::Task<> AppController::RetryConnection() {
  if (!CanRetryConnection()) co_return;
  const Completion command = RunConnectionCommand(
      [this](VpnOperationId operation) { return RetryConnectionBody(operation); },
      VpnStatus::kPreparing);
  co_await command.Wait();
}

QCoro::Task<> AppController::RetryConnectionBody(VpnOperationId operation) {
  CancelAutomaticReconnect();
  IgnoreConnectivityEvents(kIgnoreConnectivityAfterCommand);
  co_await StartDeviceConnection(operation);
  const VpnStatus status = machine_.status();
  // Covers the ways StartDeviceConnection can return without a tunnel and without an error.
  // Protection still retained is then restored; an error status is left as it is.
  if (machine_.Accepts(operation) && !active_protocol_ &&
      (status == VpnStatus::kDisconnected || status == VpnStatus::kPreparing) &&
      retained_protocol_) {
    RetainedProtectionScope scope;
    scope.operation_id = operation;
    co_await RestoreRetainedNetworkProtection(std::move(scope));
  }
}

bool AppController::IsBusyForExit() const {
  // A launched installation whose quit failed must not keep the user from closing as told.
  const bool installing = update_installing_ && !update_launched_;
  return installing || runtime_verification_running_ || IsCommandRunning() ||
         revoking_current_device_ || pending_preference_saves_ > 0 || pending_security_saves_ > 0;
}

// While a command runs this is its snapshot, otherwise the user's selection. The reference points
// at a member that can be reset or replaced during a wait, so call this again after each co_await
// instead of keeping the result.
const std::optional<Location>& AppController::LocationInForce() const {
  return IsCommandRunning() ? command_location_ : selected_location_;
}

}  // namespace kivovpn::app
