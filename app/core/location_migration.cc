// Moving this computer's device to another location. WireGuard names its location at each
// registration, so a change is a reconnect; an OpenVPN device is bound to its location on the
// service's side and moves through a migration the service carries out while the client waits.
// Here: how a change happens, suspending the tunnel, starting, accepting and finishing a
// migration, its failures, and the device's location checked before an OpenVPN connection.
#include <algorithm>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/local_failure_texts.h"
#include "app/core/qml_operation.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/runtime/detach.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kAccountArea[] = "account";
constexpr char kOpenVpnArea[] = "openvpn";
// The wait before the next poll when the service named none, or when a ready migration could not
// be finished yet.
constexpr int64_t kRetrySoonSeconds = 2;

// Codes not listed here, an empty one included, get the "temporarily unavailable" text.
std::string MigrationErrorText(std::string_view code) {
  if (code == "location_migration_pending") return kMigrationPendingElsewhereText;
  if (code == "location_migration_blocked" || code == "target_ca_mismatch") {
    return kMigrationTargetNotPreparedText;
  }
  if (code == "target_unavailable" || code == "openvpn_signer_unavailable") {
    return kMigrationTargetUnavailableText;
  }
  if (code == "invalid_location" || code == "not_found" || code == "location_migration_conflict") {
    return kMigrationCannotContinueText;
  }
  return kMigrationTemporarilyUnavailableText;
}

// Two absent migrations are equal. The wait is compared as well, so a newer reply that differs
// only in its retry time counts as a change.
bool SameMigration(const std::optional<LocationMigration>& a,
                   const std::optional<LocationMigration>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->migration_id == b->migration_id && a->status == b->status &&
         a->retry_after_seconds == b->retry_after_seconds;
}

}  // namespace

// Gives a copy, so callers can keep the result across a wait in which locations_ may be reloaded.
std::optional<Location> AppController::CatalogueLocation(const std::string& id) const {
  const auto found = std::find_if(locations_.begin(), locations_.end(),
                                  [&](const Location& location) { return location.id == id; });
  if (found == locations_.end()) return std::nullopt;
  return *found;
}

// Has two outcomes besides the refusals: under a live tunnel the target is only noted and must be
// confirmed, while without one the selection is saved at once and no tunnel is touched.
QCoro::Task<LocationChangePreparation> AppController::PrepareLocationChange(Location location) {
  if (IsBusy()) co_return LocationChangePreparation::kUnavailable;
  if (LocationMigrationActive()) co_return LocationChangePreparation::kMigrationInProgress;
  // Nothing is saved on this path. migration_target_ holds the choice until
  // ConfirmPreparedLocationChange runs, so declining leaves the selection as it was.
  if (machine_.status() == VpnStatus::kConnected) {
    if (connected_location_id_ == location.id)
      co_return LocationChangePreparation::kAlreadyOnTarget;
    migration_target_ = std::move(location);
    migration_message_.reset();
    Notify();
    co_return LocationChangePreparation::kConfirmationRequired;
  }
  // Read before the wait below, so the later test uses the protocol in force at the call. The
  // location is copied for the same wait: one copy is given away, the other may become the target.
  const VpnProtocol protocol = connection_protocol_;
  Location chosen = location;
  // No command runs here: the selection is the plain one.
  const bool saved = co_await SelectLocation(std::move(chosen), VpnOperationId{0});
  if (!saved) co_return LocationChangePreparation::kUnavailable;
  if (protocol == VpnProtocol::kOpenVpn) {
    // The device moves on the service's side at the next OpenVPN connection.
    migration_target_ = std::move(location);
    migration_message_.reset();
    Notify();
  }
  co_return LocationChangePreparation::kSelectedLocally;
}

QCoro::Task<> AppController::ConfirmPreparedLocationChange() {
  if (!migration_target_) co_return;
  // The status shown from the start of the command: a live tunnel has to go down first, otherwise
  // preparation begins directly.
  const VpnStatus initial = machine_.status() == VpnStatus::kConnected ? VpnStatus::kDisconnecting
                                                                       : VpnStatus::kPreparing;
  const Completion command = RunConnectionCommand(
      [this](VpnOperationId operation) { return ConfirmPreparedLocationChangeBody(operation); },
      initial);
  co_await command.Wait();
}

QCoro::QmlTask AppController::confirmPreparedLocationChange() {
  return QmlOperation(*this, "location_migration", ConfirmPreparedLocationChange());
}

// Chooses the road by the target's protocol: OpenVPN goes through the service's migration,
// WireGuard through suspend, save and reconnect. After each wait the operation is checked, because
// a newer command may have taken over and the state is then no longer this one's to change.
QCoro::Task<> AppController::ConfirmPreparedLocationChangeBody(VpnOperationId operation) {
  if (!migration_target_) co_return;
  // Copied because the member can be reset or replaced while this coroutine waits.
  const Location target = *migration_target_;
  const std::optional<VpnProtocol> active = active_protocol_;
  const std::optional<VpnProtocol> protocol = ProtocolForLocation(target);

  if (!protocol) {
    // The tunnel has not been touched yet, so the status only goes back from the command's initial
    // one to kConnected.
    if (active) {
      machine_.Transition(operation, VpnStatus::kConnected);
    } else {
      RetainedProtectionScope scope;
      scope.operation_id = operation;
      const bool restored = co_await RestoreRetainedNetworkProtection(std::move(scope));
      if (!machine_.Accepts(operation)) co_return;
      // Set only when no retained protection was restored, so that a restored one keeps its own
      // status.
      if (!restored) machine_.Transition(operation, VpnStatus::kDisconnected);
    }
    message_ = kLocationIncompatibleText;
    migration_target_.reset();
    Notify();
    co_return;
  }
  if (*protocol == VpnProtocol::kOpenVpn) {
    co_await StartPreparedLocationMigration(operation, active, VpnProtocol::kOpenVpn);
    co_return;
  }

  // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
  // recovery runs after the block.
  std::exception_ptr failure;
  try {
    // False means the change was given up without an error, so it leaves quietly; a tunnel that
    // stays up throws instead.
    if (active && !co_await SuspendForLocationChange(*active, operation)) co_return;
    Location destination = target;
    if (!co_await SelectLocation(std::move(destination), operation)) {
      throw StateError(kDestinationNotSavedText);
    }
    // Dropped only once the selection is saved: after a failed save the target is still there for
    // another confirmation.
    migration_target_.reset();
    if (!machine_.Transition(operation, VpnStatus::kPreparing)) co_return;
    co_await StartDeviceConnection(operation, VpnProtocol::kWireGuard);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !machine_.Accepts(operation)) co_return;
  FailureTrace("connection", "location_change", failure, std::nullopt);
  ReconciliationScope scope;
  scope.operation_id = operation;
  // Gets the protocol that was active at the start, since active_protocol_ may already have been
  // cleared by the suspension.
  co_await RestoreNetworkStateAfterFailedDisconnect(active, scope);
  if (!machine_.Accepts(operation)) co_return;
  // A message set during the recovery is more precise and is kept; this text only fills the gap.
  if (!message_) message_ = kLocationChangeFailedText;
  Notify();
}

// Takes the tunnel down and clears the connection's fields. True means it is down and recorded so;
// false means the caller must stop without reporting; a tunnel still up after the attempt is
// thrown as a StateError.
QCoro::Task<bool> AppController::SuspendForLocationChange(VpnProtocol protocol,
                                                          VpnOperationId operation) {
  // With the kill switch on, protection is prepared before the tunnel is suspended. In the reverse
  // order there would be a gap between the two.
  if (security_.kill_switch) {
    if (!co_await PrepareConnectionNetworkProtection(protocol, operation)) co_return false;
    if (protocol == VpnProtocol::kOpenVpn) {
      PhaseTrace(kOpenVpnArea, "migration_tunnel_suspend", "migration_tunnel_suspend_started");
      co_await openvpn_.SuspendForMigration();
      PhaseTrace(kOpenVpnArea, "migration_tunnel_suspend", "migration_tunnel_suspend_succeeded");
    } else {
      co_await wireguard_.SuspendForMigration();
    }
  } else {
    co_await DisconnectActiveTunnel();
  }
  if (!machine_.Accepts(operation)) co_return false;
  // The result is asked for rather than assumed from the call's return; recording a disconnection
  // with the tunnel still up would make the state false.
  const bool still_up = co_await IsTunnelStillConnected(protocol);
  if (!machine_.Accepts(operation)) co_return false;
  if (still_up) throw StateError(kTunnelStillUpText);
  // The transition comes before the fields are cleared, so a refused one leaves them describing
  // the connection as before.
  if (!machine_.Transition(operation, VpnStatus::kDisconnected)) co_return false;
  active_protocol_.reset();
  connected_location_id_.reset();
  SetConnectedAt(std::nullopt);
  co_return true;
}

// Asks the service to move the device, after taking down the tunnel of suspended_protocol if one
// is given. destination_protocol is what to reconnect with once the move is done; when empty, the
// suspended protocol is used. Expects migration_target_ to be set by the caller.
QCoro::Task<> AppController::StartPreparedLocationMigration(
    VpnOperationId operation, std::optional<VpnProtocol> suspended_protocol,
    std::optional<VpnProtocol> destination_protocol) {
  std::optional<platform::SecretBytes> token;
  try {
    token = co_await store_.Token();
  } catch (...) {
    // An unreadable token is no token.
  }
  if (!machine_.Accepts(operation)) co_return;
  // Without a target, token, profile or device, or with a migration already active, nothing is
  // sent. The status then returns to what active_protocol_ says, so the command does not end in an
  // interim state.
  if (!migration_target_ || !token || !profile_ || !current_device_id_ ||
      LocationMigrationActive()) {
    machine_.Transition(operation,
                        active_protocol_ ? VpnStatus::kConnected : VpnStatus::kDisconnected);
    co_return;
  }
  migration_message_.reset();
  migration_progress_ = kMigrationStartingText;
  // The ids are copied before the waits below, which may change the members they come from.
  const std::string target_id = migration_target_->id;
  const std::string device_id = *current_device_id_;
  const std::string user_id = profile_->user_id;

  std::exception_ptr failure;
  try {
    if (suspended_protocol && !co_await SuspendForLocationChange(*suspended_protocol, operation)) {
      co_return;
    }
    if (!machine_.Accepts(operation)) co_return;
    Notify();
    InvalidateDeviceSnapshots();
    LocationMigration migration =
        co_await api_.StartLocationMigration(device_id, target_id, *token);
    if (!machine_.Accepts(operation)) co_return;
    // Kept only after the service accepted the move, for FinishLocationMigrationInCommand. The
    // location check passes kOpenVpn and nothing, a confirmation without a tunnel passes nothing
    // and kOpenVpn: both give kOpenVpn.
    location_change_destination_protocol_ =
        destination_protocol ? destination_protocol : suspended_protocol;
    migration_stopwatch_started_ms_ = clock_.MonotonicMilliseconds();
    // The service has already begun the move, so a marker that cannot be saved does not stop it;
    // the failure is traced and the user told further down.
    bool marker_saved = false;
    try {
      // Saved before the reply is acted on, so that an interruption during the wait leaves
      // something to resume from. User and device are stored to tell later whose migration it is.
      StoredLocationMigration marker{migration.migration_id, migration.device_id,
                                     migration.target_location_id, user_id};
      co_await store_.SaveLocationMigration(std::move(marker));
      marker_saved = true;
    } catch (...) {
      FailureTrace(kAccountArea, "location_migration_marker", std::current_exception(),
                   std::nullopt);
    }
    co_await AcceptLocationMigration(std::move(migration), operation);
    // Must follow AcceptLocationMigration, which resets migration_message_ and would wipe the
    // warning. A migration no longer active needs no marker, hence the second test.
    if (!marker_saved && LocationMigrationActive()) {
      migration_message_ = kMigrationMarkerUnsavedText;
      Notify();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure && machine_.Accepts(operation)) {
    if (const std::optional<ApiException> error = FailureAs<ApiException>(failure)) {
      // kDrop because this start failed: the handler does not poll for a migration the service
      // never confirmed.
      co_await HandleLocationMigrationError(*error, ResumeMarker::kDrop);
    } else {
      FailureTrace(kAccountArea, "location_migration", failure, std::nullopt);
      migration_message_ = kMigrationStartFailedText;
      migration_progress_.reset();
      Notify();
    }
  }
  // Reached after success as well as failure: while the service moves the device there may be no
  // tunnel, and the retained protection must cover that time. With a tunnel active there is
  // nothing to restore.
  if (!machine_.Accepts(operation) || active_protocol_) co_return;
  RetainedProtectionScope scope;
  scope.operation_id = operation;
  scope.message =
      migration_message_ ? *migration_message_ : std::string(kMigrationContinuesKillSwitchText);
  const bool restored = co_await RestoreRetainedNetworkProtection(std::move(scope));
  const VpnStatus status = machine_.status();
  // Only an interim status is settled here; one that another step has already set is left alone.
  if (!restored && (status == VpnStatus::kPreparing || status == VpnStatus::kDisconnecting)) {
    machine_.Transition(operation, VpnStatus::kDisconnected);
  }
  Notify();
}

// Takes over a migration state given by the service and decides what follows: poll again, stop, or
// finish. `operation` is given inside a connection command and empty otherwise, which
// FinishLocationMigration uses to choose its road.
QCoro::Task<> AppController::AcceptLocationMigration(LocationMigration migration,
                                                     std::optional<VpnOperationId> operation) {
  if (signing_out_ || (operation && !machine_.Accepts(*operation))) co_return;
  const int64_t epoch = session_epoch_;
  InvalidateDeviceSnapshots();
  location_migration_ = migration;
  // A target missing from the catalogue leaves the earlier migration_target_ in place, which the
  // finish can still fall back on.
  if (std::optional<Location> target = CatalogueLocation(migration.target_location_id)) {
    migration_target_ = std::move(target);
  }
  migration_message_.reset();
  const auto name_of = [this](const std::string& id) {
    const std::optional<Location> location = CatalogueLocation(id);
    return location ? location->display_name : std::string(kUnnamedLocationText);
  };
  switch (migration.status) {
    case LocationMigrationStatus::kDraining:
      migration_progress_ = kMigrationDrainingPrefix + name_of(migration.source_location_id) + "…";
      ScheduleLocationMigrationPoll(migration.retry_after_seconds);
      break;
    case LocationMigrationStatus::kActivating:
      migration_progress_ =
          kMigrationActivatingPrefix + name_of(migration.target_location_id) + "…";
      ScheduleLocationMigrationPoll(migration.retry_after_seconds);
      break;
    // No further poll is scheduled, but location_migration_ stays set, so the blocked migration
    // remains known.
    case LocationMigrationStatus::kBlocked:
      CancelLocationMigrationPolling();
      migration_progress_.reset();
      migration_message_ = kMigrationBlockedText;
      break;
    case LocationMigrationStatus::kReady:
      co_await FinishLocationMigration(std::move(migration), operation);
      break;
  }
  // The finish above can wait long enough for the session to change; its pages must not be
  // notified for the old one.
  if (IsCurrentSession(epoch)) Notify();
}

// Inside a command the finish runs directly, as waiting for the running command would mean waiting
// for itself. From a poll it first lets the running command end.
QCoro::Task<> AppController::FinishLocationMigration(LocationMigration migration,
                                                     std::optional<VpnOperationId> operation) {
  if (operation) {
    co_await FinishLocationMigrationInCommand(std::move(migration), *operation);
    co_return;
  }
  // From a poll: the finish runs as a connection command of its own, after the running one.
  const int64_t epoch = session_epoch_;
  const std::optional<std::string> user =
      profile_ ? std::optional(profile_->user_id) : std::nullopt;
  const int64_t generation = migration_poll_generation_;
  if (running_command_) {
    // A copy, so the wait does not depend on running_command_, which can change meanwhile.
    const Completion running = *running_command_;
    try {
      co_await running.Wait();
    } catch (...) {
      // Its failure is its own.
    }
  }
  const std::optional<std::string> user_now =
      profile_ ? std::optional(profile_->user_id) : std::nullopt;
  // A sign-out, another user or a newer round of polling during the wait makes this reply stale,
  // and it is dropped.
  if (!IsCurrentSession(epoch) || user != user_now || generation != migration_poll_generation_) {
    co_return;
  }
  // The command runner would not run the finish while a verification is pending or another
  // session holds the runtime: poll again rather than leave a ready migration behind.
  if (IsBusy() || runtime_verification_pending_ || RuntimeOwnedByAnotherUser()) {
    ScheduleLocationMigrationPoll(kRetrySoonSeconds);
    co_return;
  }
  // The migration is captured by value because the command outlives this scope's guarantees.
  // Passing the present status as the initial one keeps the display unchanged until the finish
  // itself moves it.
  const Completion command = RunConnectionCommand(
      [this, migration](VpnOperationId id) {
        return FinishLocationMigrationInCommand(migration, id);
      },
      machine_.status());
  co_await command.Wait();
}

// Confirms the destination, saves it, forgets the migration, then reconnects if a protocol was
// kept for that. The stored state is written first and the members change only afterwards, so a
// failed write leaves the migration known and it is polled again.
QCoro::Task<> AppController::FinishLocationMigrationInCommand(LocationMigration migration,
                                                              VpnOperationId operation) {
  // Only the timer is stopped here. CancelLocationMigrationPolling waits until the last current()
  // check has passed.
  if (migration_poll_timer_) {
    timers_.Cancel(*migration_poll_timer_);
    migration_poll_timer_.reset();
  }
  const int64_t epoch = session_epoch_;
  const int64_t generation = migration_poll_generation_;
  // Repeated after each wait up to the writes: the command, the session and the round of polling
  // must all still be the ones this finish began with.
  const auto current = [&] {
    return machine_.Accepts(operation) && IsCurrentSession(epoch) &&
           generation == migration_poll_generation_;
  };
  co_await RefreshDevices();
  if (!current()) co_return;

  const std::string& target_id = migration.target_location_id;
  std::optional<Location> destination;
  std::exception_ptr failure;
  try {
    // Looked up in three places in turn: the catalogue, the reloaded device's own location, then
    // the prepared target. The last two count only if their id is the migration's target.
    destination = CatalogueLocation(target_id);
    const VpnDevice* device = CurrentDevice();
    if (!destination && device && device->location && device->location->id == target_id) {
      destination = device->location;
    }
    if (!destination && migration_target_ && migration_target_->id == target_id) {
      destination = migration_target_;
    }
    // Even with a destination found, the finish needs a device list that loaded; otherwise it is
    // tried again later.
    if (!device_catalogue_available_ || !destination) {
      throw StateError(kMigrationDestinationUnconfirmedText);
    }
    // The selection is saved before the marker is cleared. If the work stops between the two, the
    // marker is still there to resume from; the other order could lose the move.
    co_await store_.SaveSelectedLocation(destination->id);
    if (!current()) co_return;
    co_await store_.ClearLocationMigration();
    if (!current()) co_return;
    InvalidateDeviceSnapshots();
  } catch (...) {
    failure = std::current_exception();
  }
  // location_migration_ is left set and a poll follows in two seconds, so the finish is attempted
  // again.
  if (failure) {
    if (!current()) co_return;
    FailureTrace(kAccountArea, "location_migration_finish", failure, std::nullopt);
    migration_progress_.reset();
    migration_message_ = kMigrationConfirmationFailedText;
    ScheduleLocationMigrationPoll(kRetrySoonSeconds);
    Notify();
    co_return;
  }

  last_device_location_ = destination;
  selected_location_ = destination;
  // The running command may belong to another operation, whose location must not be replaced.
  if (IsCommandRunning() && running_command_operation_ == operation)
    command_location_ = destination;
  CancelLocationMigrationPolling();
  location_migration_.reset();
  migration_target_.reset();
  migration_message_.reset();
  migration_progress_ = kMigrationFinishedText;
  // Taken and emptied in one step, so a later migration cannot inherit this one's reconnection.
  const std::optional<VpnProtocol> reconnect =
      std::exchange(location_change_destination_protocol_, std::nullopt);
  Notify();
  // Without a protocol to reconnect with, the move ends here with the finished text showing.
  if (!reconnect || !ProfileLoaded()) co_return;
  connection_protocol_ = *reconnect;
  if (!machine_.Transition(operation, VpnStatus::kPreparing)) co_return;
  // The device is where the connection goes now: the location check would only repeat itself.
  co_await StartDeviceConnection(operation, *reconnect, MigrationCheck::kSkip);
}

// kKeep is for a migration that may still be going on, kDrop for one that did not start. The error
// is taken by value so that it lives in the coroutine across its waits.
QCoro::Task<> AppController::HandleLocationMigrationError(ApiException error, ResumeMarker marker) {
  const std::optional<std::string> local = LocalApiFailureMessage(error);
  FailureTrace(kAccountArea, "location_migration", std::make_exception_ptr(error), std::nullopt);
  const int status = error.status_code();
  // These failures say nothing about the migration itself, so it is kept and polled again: a 429
  // with a wait of 30 polls in 30 seconds, a 503 without one in 2.
  if (marker == ResumeMarker::kKeep && (status == 408 || status == 429 || status >= 500)) {
    migration_message_ = local ? *local : std::string(kMigrationProgressUnavailableText);
    ScheduleLocationMigrationPoll(error.retry_after_seconds().value_or(kRetrySoonSeconds));
    Notify();
    co_return;
  }
  CancelLocationMigrationPolling();
  // Reported at once, not left to a connection command: most of these come from a poll.
  app_diagnostics_->EmitDiagnosticError(ApiFailureDiagnostic(error, "refresh", "enrollment"));
  if (local) {
    migration_message_ = *local;
    Notify();
    co_return;
  }
  // Both the status and the code are required, as this branch may end the migration on this
  // computer; another 404 only gets a text.
  if (marker == ResumeMarker::kKeep && status == 404 && error.diagnostic_http_status() == 404 &&
      error.error_code() == "not_found") {
    co_await ReconcileMissingLocationMigration();
    co_return;
  }
  // Under kKeep a 503 has already returned above, so "capacity_unavailable" gets here only from a
  // failed start, while "server_full" can come from either.
  if (const std::optional<DeviceEnrollmentIssue> capacity = LocationCapacityIssue(error)) {
    migration_message_ = capacity->message;
    RefreshAfterCapacityRejection(
        *capacity, migration_target_ ? std::optional(migration_target_->id) : std::nullopt);
  } else if (error.IsUnauthorized()) {
    // The message is set after the expiry has finished, so that nothing done there replaces it.
    co_await ExpireLocalSession();
    message_ = kSessionExpiredText;
  } else {
    migration_message_ = MigrationErrorText(error.error_code());
  }
  migration_progress_.reset();
  // A start that failed leaves no migration to follow, and its target must be chosen again.
  if (marker == ResumeMarker::kDrop) {
    location_migration_.reset();
    migration_target_.reset();
  }
  Notify();
}

// The service no longer knows the migration, so the device list decides: the location it gives the
// device becomes the selection and the migration is forgotten. If that cannot be established, the
// marker and the "cannot continue" text stay.
QCoro::Task<> AppController::ReconcileMissingLocationMigration() {
  const int64_t epoch = session_epoch_;
  const std::optional<std::string> device_id = current_device_id_;
  const int64_t generation = migration_poll_generation_;
  const std::optional<LocationMigration> migration = location_migration_;
  const int64_t snapshot = device_snapshot_generation_;
  // The reload below is the next one: a later reload's list is its own caller's.
  const int64_t devices_generation = devices_generation_ + 1;
  migration_progress_.reset();
  migration_message_ = kMigrationCannotContinueText;
  if (!profile_ || !device_id) {
    Notify();
    co_return;
  }
  co_await RefreshDevices();
  // Stricter than the session check alone: the reload must also be this one's, and neither device
  // nor migration may have changed, before the selection is overwritten.
  const auto current = [&] {
    return IsCurrentSession(epoch) && generation == migration_poll_generation_ &&
           current_device_id_ == device_id && SameMigration(location_migration_, migration) &&
           devices_generation == devices_generation_ && snapshot == device_snapshot_generation_;
  };
  if (current()) {
    const VpnDevice* device = CurrentDevice();
    if (!device_catalogue_available_ || !device || !device->location) {
      Notify();
      co_return;
    }
    // Copied out of the device list, which may be replaced during the writes below.
    const Location location = *device->location;
    try {
      // Same order as in the finish: the location is stored before the marker goes, and the
      // members change only after both.
      co_await store_.SaveSelectedLocation(location.id);
      if (current()) {
        co_await store_.ClearLocationMigration();
        if (current()) {
          ClearLocationMigrationState();
          selected_location_ = location;
          last_device_location_ = location;
          selected_location_unavailable_ = false;
          unavailable_location_id_.reset();
        }
      }
    } catch (...) {
      // The marker stays; the next start-up or sign-in finds the device again.
    }
  }
  if (IsCurrentSession(epoch)) Notify();
}

// A marker counts only when both its user and its device match the present ones. Another user's
// marker is reported as none but left in the store.
QCoro::Task<std::optional<StoredLocationMigration>> AppController::ReadOwnMigrationMarker() {
  std::optional<StoredLocationMigration> marker;
  try {
    marker = co_await store_.LocationMigration();
  } catch (...) {
    // An unreadable marker is none.
  }
  if (!marker || !profile_ || !current_device_id_ || marker->user != profile_->user_id ||
      marker->device != *current_device_id_) {
    co_return std::nullopt;
  }
  std::optional<StoredLocationMigration> own = std::move(marker);
  co_return own;
}

// Resumes the stored move instead of starting a second one. The marker's target wins over the
// wanted location, which serves only when the catalogue lacks that target.
QCoro::Task<> AppController::TakeOverForMarker(const StoredLocationMigration& marker,
                                               const Location& wanted, VpnOperationId operation) {
  std::optional<Location> target = CatalogueLocation(marker.target);
  migration_target_ = target ? std::move(target) : std::optional(wanted);
  // Set so that the finish reconnects with OpenVPN, the protocol whose location check led here.
  location_change_destination_protocol_ = VpnProtocol::kOpenVpn;
  message_ = kMigrationRetryShortlyText;
  co_await ResumeStoredLocationMigration(operation);
}

// False lets the OpenVPN connection go on; true means it must stop here, because the operation was
// superseded, the location could not be checked or a migration is under way. With the device at
// "a" and "b" wanted, a move is followed, resumed or started and the answer is true.
QCoro::Task<bool> AppController::EnsureSelectedLocationMatchesDevice(VpnOperationId operation) {
  const std::optional<Location> wanted = LocationInForce();
  if (!wanted || !current_device_id_ || !profile_) co_return false;
  co_await RefreshDevices();
  if (!machine_.Accepts(operation)) co_return true;
  // Connecting on an unknown location could reach the wrong one, so the attempt ends with a
  // message.
  if (!device_catalogue_available_) {
    message_ = kDeviceLocationUncheckedText;
    Notify();
    co_return true;
  }
  const VpnDevice* device = CurrentDevice();
  if (device == nullptr) co_return false;
  // Copied because the device pointer must not be relied on after the waits that follow.
  const std::optional<Location> device_location = device->location;

  // Applies only when the known migration leads to the wanted location; it then schedules the next
  // poll and shows its progress instead of asking the service again.
  const auto follow_known_migration = [&]() -> bool {
    if (!location_migration_ || location_migration_->target_location_id != wanted->id) {
      return false;
    }
    if (!migration_progress_) migration_progress_ = kLocationChangeInProgressText;
    ScheduleLocationMigrationPoll(location_migration_->retry_after_seconds);
    message_ = migration_progress_;
    return true;
  };

  // With no location to compare, a known or stored migration is still picked up, but no new one is
  // started: the answer is then false.
  if (!device_location) {
    if (follow_known_migration()) {
      Notify();
      co_return true;
    }
    const std::optional<StoredLocationMigration> marker = co_await ReadOwnMigrationMarker();
    if (!machine_.Accepts(operation)) co_return true;
    if (marker) {
      co_await TakeOverForMarker(*marker, *wanted, operation);
      Notify();
      co_return true;
    }
    message_.reset();
    Notify();
    co_return false;
  }

  last_device_location_ = device_location;
  if (device_location->id == wanted->id) co_return false;
  // The order prevents a duplicate request: first the migration in memory, then the stored marker,
  // and only with neither a new start.
  if (!follow_known_migration()) {
    const std::optional<StoredLocationMigration> marker = co_await ReadOwnMigrationMarker();
    if (!machine_.Accepts(operation)) co_return true;
    if (marker) {
      co_await TakeOverForMarker(*marker, *wanted, operation);
    } else {
      migration_target_ = wanted;
      message_.reset();
      // The empty destination falls back to the first protocol, so the finish reconnects with
      // OpenVPN.
      co_await StartPreparedLocationMigration(operation, VpnProtocol::kOpenVpn, std::nullopt);
    }
  }
  Notify();
  co_return true;
}

}  // namespace kivovpn::app
