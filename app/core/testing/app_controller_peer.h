// The friend of the controller that reaches its private state and steps: for its tests and the
// test driver.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_controller.h"

namespace kivovpn::app::testing {

// What the tests arrange or read that the controller keeps to itself.
class AppControllerPeer {
 public:
  // Keeps a reference and copies nothing, so the controller has to outlive the peer. The plain
  // setters write straight into its members and run none of the checks a command would make.
  explicit AppControllerPeer(AppController& controller) : controller_(controller) {}

  AppController& controller() { return controller_; }
  // The controller's own clients, for a sign-in made beside it.
  ApiClient& api() { return controller_.api_; }
  SecureStore& store() { return controller_.store_; }
  WireGuardBridge& wireguard() { return controller_.wireguard_; }

  // Settings, start-up and update reports.
  void SetStatus(VpnStatus status) { controller_.machine_.Invalidate(status); }
  // Stands in for a running command: `true` puts a default-made completion in the slot with no
  // body behind it, replacing what was there, and `false` empties the slot again.
  void SetCommandRunning(bool running) {
    if (running) {
      controller_.running_command_.emplace();
    } else {
      controller_.running_command_.reset();
    }
  }
  // Sets the flag alone and starts no install. `update_launched_` is a separate flag that keeps
  // its value; the controller weighs both when asked whether it is busy for exit.
  void SetUpdateInstalling(bool installing) { controller_.update_installing_ = installing; }
  void SetVerificationRunning(bool running) { controller_.runtime_verification_running_ = running; }
  int pending_preference_saves() const { return controller_.pending_preference_saves_; }
  int pending_security_saves() const { return controller_.pending_security_saves_; }
  bool token_store_unreadable() const { return controller_.token_store_unreadable_; }
  // Returns a reference into the controller, so a name bound to it shows later writes too. Copy
  // the value to compare it before and after a step.
  const std::optional<std::string>& last_reported_update_failure_code() const {
    return controller_.last_reported_update_failure_code_;
  }
  void OnUpdateChanged() { controller_.OnUpdateChanged(); }
  std::optional<VpnProtocol> reconnect_protocol() const { return controller_.reconnect_protocol_; }
  // The switches the tunnel channels get with their next call: sent here by preparing the
  // protection of `protocol`.
  QCoro::Task<> PrepareNetworkProtection(VpnProtocol protocol) {
    // The call goes to the bridge itself, past the controller's
    // PrepareConnectionNetworkProtection, so it needs no operation and no running command.
    // Whatever is not OpenVPN goes to WireGuard.
    if (protocol == VpnProtocol::kOpenVpn) return controller_.openvpn_.PrepareNetworkProtection();
    return controller_.wireguard_.PrepareNetworkProtection();
  }

  // Runtime observation and the reconciliation after a failed disconnect.
  QCoro::Task<> LoadTunnelState(TunnelStateLoad mode) { return controller_.LoadTunnelState(mode); }
  // Hands back the controller's task without awaiting it. The forwarder is not a coroutine, so it
  // adds no frame of its own that would refer to the peer.
  QCoro::Task<> LoadOpenVpnRuntime() { return controller_.LoadOpenVpnRuntime(); }
  QCoro::Task<> RestoreNetworkStateAfterFailedDisconnect(
      std::optional<VpnProtocol> protocol, std::optional<VpnOperationId> operation_id,
      bool restoring_startup_state, std::optional<int64_t> expected_session_epoch = std::nullopt) {
    // Designated initializers must follow the order in which the options declare their members, so
    // a reordering there has to be repeated here.
    return controller_.RestoreNetworkStateAfterFailedDisconnect(
        protocol, {.expected_session_epoch = expected_session_epoch,
                   .operation_id = operation_id,
                   .restoring_startup_state = restoring_startup_state});
  }
  // Without an id the controller gets `nullopt`, that is, a disconnect that belongs to no
  // particular operation.
  bool MarkNativeDisconnected(std::optional<VpnOperationId> operation_id = std::nullopt) {
    return controller_.MarkNativeDisconnected(operation_id);
  }
  void IgnoreConnectivityEvents(std::chrono::milliseconds duration) {
    controller_.IgnoreConnectivityEvents(duration);
  }
  int64_t ignore_connectivity_until_us() const { return controller_.ignore_connectivity_until_us_; }
  // A mutable reference: tests read the generation and the active operation through it, and
  // command bodies use it to move their operation to kConnecting before marking a tunnel
  // connected.
  VpnConnectionStateMachine& machine() { return controller_.machine_; }
  void SetInitialized(bool initialized) { controller_.initialized_ = initialized; }
  // The same flag is also written by ArrangeAutoConnectReadiness and SetSavedSessionPending, so
  // the last of the three calls decides its value.
  void SetSavedSessionVerificationPending(bool pending) {
    controller_.saved_session_verification_pending_ = pending;
  }
  void SetSigningOut(bool signing_out) { controller_.signing_out_ = signing_out; }
  // Moves the epoch without a sign-in or sign-out, so a test can give LoadProfile or the restore
  // after a failed disconnect an expected epoch that differs from the current one.
  void SetSessionEpoch(int64_t epoch) { controller_.session_epoch_ = epoch; }
  void SetRetainedProtocol(std::optional<VpnProtocol> protocol) {
    controller_.retained_protocol_ = protocol;
  }
  // Leaves the status machine alone: a test can have an active protocol while the status still
  // says disconnected, and has to call SetStatus as well if the two must agree.
  void SetActiveProtocol(std::optional<VpnProtocol> protocol) {
    controller_.active_protocol_ = protocol;
  }
  void SetMessage(std::optional<std::string> message) { controller_.message_ = std::move(message); }
  void SetNativeProtectionSeenActive(bool seen) {
    controller_.native_protection_seen_active_ = seen;
  }
  bool native_protection_seen_active() const { return controller_.native_protection_seen_active_; }
  // A protocol can lack a status in two ways: it has no entry, or its entry holds `nullopt`. The
  // map is const, so look it up with find() and check both.
  const std::map<VpnProtocol, std::optional<NetworkProtectionStatus>>& last_protection_status()
      const {
    return controller_.last_protection_status_;
  }
  size_t runtime_retry_index() const { return controller_.runtime_retry_index_; }
  bool runtime_retry_timer_armed() const { return controller_.runtime_retry_timer_.has_value(); }
  // What a deferred automatic connection at launch waits for.
  struct AutoConnectReadiness {
    // The defaults describe a launch with nothing left to wait for, so a test changes one field to
    // pick the one thing that holds the connection back.
    bool auto_connect_on_launch = true;
    bool profile_loaded = true;
    bool saved_session_verification_pending = false;
    bool token_store_unreadable = false;
    bool locations_loading = false;
  };
  // Writes each of the five conditions on every call, so it also undoes earlier setters for the
  // same members, a profile given by SetProfile included.
  void ArrangeAutoConnectReadiness(const AutoConnectReadiness& readiness) {
    controller_.auto_connect_on_launch_ = readiness.auto_connect_on_launch;
    if (readiness.profile_loaded) {
      controller_.profile_ =
          UserProfile{.user_id = "user-1", .email = "a@kivo.test", .first_name = "Ana"};
    } else {
      // Emptied explicitly, so that a profile from an earlier arrangement does not keep counting
      // as loaded.
      controller_.profile_.reset();
    }
    controller_.saved_session_verification_pending_ = readiness.saved_session_verification_pending;
    controller_.token_store_unreadable_ = readiness.token_store_unreadable;
    controller_.locations_loading_ = readiness.locations_loading;
  }
  QCoro::Task<> ResumeDeferredStartupAutoConnect() {
    return controller_.ResumeDeferredStartupAutoConnect();
  }
  // ArrangeAutoConnectReadiness does not touch this flag: whether a connection was deferred and
  // whether it may now go ahead are set apart.
  void SetDeferredStartupAutoConnect(bool deferred) {
    controller_.deferred_startup_auto_connect_ = deferred;
  }
  // Writes both values as a pair: passing `nullopt` for one clears it even when the other is kept.
  void SetConnectedLocation(std::optional<std::string> location_id,
                            std::optional<int64_t> connected_at_us) {
    controller_.connected_location_id_ = std::move(location_id);
    controller_.connected_at_us_ = connected_at_us;
  }
  const std::optional<std::string>& connected_location_id() const {
    return controller_.connected_location_id_;
  }
  // Inserts or overwrites the entry of this protocol only. A cached MarkNativeConnected for the
  // same protocol takes its location from here rather than from the selection.
  void SetLastConnectedLocation(VpnProtocol protocol, std::string location_id) {
    controller_.last_connected_location_[protocol] = std::move(location_id);
  }

  // The WireGuard enrollment and the enrollment errors.
  void SetProfile(std::optional<UserProfile> profile) { controller_.profile_ = std::move(profile); }
  // Replaces the catalogue only. The selected location is a separate copy, which is not looked up
  // in the new list, so a test can select a location that the catalogue lacks.
  void SetLocations(std::vector<Location> locations) {
    controller_.locations_ = std::move(locations);
  }
  const std::vector<Location>& locations() const { return controller_.locations_; }
  // Does not touch `selected_location_unavailable_`. A selection that vanished needs both: an
  // empty location here and SetSelectedLocationUnavailable(true).
  void SetSelectedLocation(std::optional<Location> location) {
    controller_.selected_location_ = std::move(location);
  }
  const std::optional<Location>& selected_location() const {
    return controller_.selected_location_;
  }
  bool selected_location_unavailable() const { return controller_.selected_location_unavailable_; }
  const std::optional<std::string>& unavailable_location_id() const {
    return controller_.unavailable_location_id_;
  }
  void SetCurrentDeviceId(std::optional<std::string> device_id) {
    controller_.current_device_id_ = std::move(device_id);
  }
  const std::optional<Location>& last_device_location() const {
    return controller_.last_device_location_;
  }
  const std::optional<std::string>& unsaved_device_binding() const {
    return controller_.unsaved_device_binding_;
  }
  int64_t device_snapshot_generation() const { return controller_.device_snapshot_generation_; }
  bool fallback_eligible() const { return controller_.fallback_eligible_; }
  void SetFallbackEligible(bool eligible) { controller_.fallback_eligible_ = eligible; }
  // Copies out the code alone and leaves out the operation it belongs to; `nullopt` means that no
  // failure is waiting.
  std::optional<std::string> pending_native_failure_code() const {
    if (!controller_.pending_native_failure_) return std::nullopt;
    return controller_.pending_native_failure_->code;
  }
  const std::optional<DiagnosticError>& last_diagnostic_error() const {
    return controller_.last_diagnostic_error_;
  }
  void SetOperationName(std::string name) { controller_.operation_name_ = std::move(name); }
  void SetLastDeviceLocation(std::optional<Location> location) {
    controller_.last_device_location_ = std::move(location);
  }
  // The token is taken by value and moved on, so this step leaves no second filled copy of the
  // secret behind.
  QCoro::Task<> EnrollAndConnect(platform::SecretBytes token, IdentityWasReset identity_was_reset,
                                 VpnOperationId operation) {
    return controller_.EnrollAndConnect(std::move(token), identity_was_reset, operation);
  }
  QCoro::Task<std::string> DeviceName() { return controller_.DeviceName(); }
  // Passes the error on by reference and copies nothing here, so the caller keeps it alive until
  // the returned task has ended.
  QCoro::Task<> HandleDeviceEnrollmentError(const ApiException& error,
                                            IdentityWasReset identity_was_reset,
                                            VpnOperationId operation) {
    return controller_.HandleDeviceEnrollmentError(error, identity_was_reset, operation);
  }
  QCoro::Task<> HandleOpenVpnError(const ApiException& error, VpnOperationId operation) {
    return controller_.HandleOpenVpnError(error, operation);
  }

  // Taking tunnels down, the retained protection and the update install.
  QCoro::Task<> DisconnectBranch(VpnOperationId operation) {
    return controller_.DisconnectBranch(operation);
  }
  QCoro::Task<bool> RestoreRetainedNetworkProtection(std::optional<int64_t> expected_generation,
                                                     std::optional<std::string> message,
                                                     std::optional<VpnOperationId> operation_id) {
    return controller_.RestoreRetainedNetworkProtection({.expected_generation = expected_generation,
                                                         .message = std::move(message),
                                                         .operation_id = operation_id});
  }
  void SetTunnelStateUnconfirmed(bool unconfirmed) {
    controller_.tunnel_state_unconfirmed_ = unconfirmed;
  }
  // Replaces any earlier record. The code is stored with its operation, so the failure stays tied
  // to the attempt that reported it.
  void SetPendingNativeFailure(std::string code, VpnOperationId operation) {
    controller_.pending_native_failure_ =
        AppController::NativeFailureRecord{.code = std::move(code), .operation = operation};
  }
  // A command the test ends itself.
  void SetRunningCommand(Completion command) { controller_.running_command_ = std::move(command); }
  bool update_installing() const { return controller_.update_installing_; }
  bool update_launched() const { return controller_.update_launched_; }

  // The connection commands: what they read and what they leave.
  void SetSelectedLocationUnavailable(bool unavailable) {
    controller_.selected_location_unavailable_ = unavailable;
  }
  // Asks the controller's LocationInForce(), unlike selected_location(), which reads the member as
  // it stands.
  const std::optional<Location>& location_in_force() const { return controller_.LocationInForce(); }
  void SetProtocolPreference(VpnProtocolPreference preference) {
    controller_.protocol_preference_ = preference;
    // Set along with the preference so the two do not contradict each other. Automatic starts out
    // as WireGuard, the same as an explicit WireGuard preference; only kOpenVpn gives OpenVPN.
    controller_.connection_protocol_ = preference == VpnProtocolPreference::kOpenVpn
                                           ? VpnProtocol::kOpenVpn
                                           : VpnProtocol::kWireGuard;
  }
  // Sets only the last known answer. A connect that needs OpenVPN asks the channel again when this
  // is false, so a test that wants it to stay false also scripts `isAvailable`.
  void SetOpenVpnAvailable(bool available) { controller_.openvpn_available_ = available; }
  void SetKillSwitch(bool on) { controller_.security_.kill_switch = on; }
  void SetVerificationPending(bool pending) { controller_.runtime_verification_pending_ = pending; }
  // Sets both counters rather than adding to them: SetPendingSaves(1, 0) also drops a pending
  // security save.
  void SetPendingSaves(int preference, int security) {
    controller_.pending_preference_saves_ = preference;
    controller_.pending_security_saves_ = security;
  }
  void SetRevokingCurrentDevice(bool revoking) { controller_.revoking_current_device_ = revoking; }
  void SetUpdateLaunched(bool launched) { controller_.update_launched_ = launched; }
  // Fills the controller's remembered status without any channel call. A later read of the channel
  // can replace it, so tests that go that far also script `networkProtectionStatus`.
  void SetLastProtectionStatus(VpnProtocol protocol, NetworkProtectionStatus status) {
    controller_.last_protection_status_[protocol] = status;
  }
  bool sign_in_prompt() const { return controller_.sign_in_prompt_; }
  const std::string& operation_name() const { return controller_.operation_name_; }
  // Asks IsCommandRunning() instead of looking at the slot, so the test sees the same answer as
  // the controller's own code.
  bool command_running() const { return controller_.IsCommandRunning(); }
  std::optional<int64_t> connected_at_us() const { return controller_.connected_at_us_; }
  std::optional<VpnProtocol> ProtocolForConnection(std::optional<VpnProtocol> forced) const {
    return controller_.ProtocolForConnection(forced);
  }
  bool LocationSupportsPreference(const Location& location) const {
    return controller_.LocationSupportsPreference(location);
  }
  std::optional<VpnProtocol> ProtocolForLocation(const Location& location) const {
    return controller_.ProtocolForLocation(location);
  }
  // The result is false when the operation is not the current one; nothing is marked then.
  // `cached` is turned into the controller's enum here so tests can pass a plain bool.
  bool MarkNativeConnected(VpnProtocol protocol, VpnOperationId operation, bool cached = false) {
    return controller_.MarkNativeConnected(
        protocol, operation,
        cached ? AppController::ConnectedMark::kCached : AppController::ConnectedMark::kFresh);
  }
  QCoro::Task<bool> PrepareConnectionNetworkProtection(VpnProtocol protocol,
                                                       VpnOperationId operation) {
    return controller_.PrepareConnectionNetworkProtection(protocol, operation);
  }
  // Runs `body` as a connection command beginning with `initial`; the command's completion.
  Completion RunConnectionCommand(std::function<QCoro::Task<>(VpnOperationId)> body,
                                  VpnStatus initial, bool allow_during_update = false) {
    // A refused command gives back a completion that is already done although `body` never ran. A
    // test that must know whether the body ran has to record it in the body.
    return controller_.RunConnectionCommand(std::move(body), initial,
                                            allow_during_update
                                                ? AppController::DuringUpdate::kAllowed
                                                : AppController::DuringUpdate::kRefused);
  }
  // The operation has to be that of a command in progress, so tests call this from the body they
  // give RunConnectionCommand.
  QCoro::Task<> StartDeviceConnection(VpnOperationId operation,
                                      std::optional<VpnProtocol> forced_protocol) {
    return controller_.StartDeviceConnection(operation, forced_protocol);
  }
  QCoro::Task<> RunStartupReconnectCommand(VpnProtocol protocol) {
    return controller_.RunStartupReconnectCommand(protocol);
  }

  // Devices and subscription.
  void SetDevices(std::vector<VpnDevice> devices) { controller_.devices_ = std::move(devices); }
  // The plain setters announce nothing; call this after them when a listener has to learn of the
  // change.
  void Notify() { controller_.Notify(); }
  QCoro::Task<bool> CheckSubscriptionBeforeConnection(platform::SecretBytes token,
                                                      VpnOperationId operation) {
    return controller_.CheckSubscriptionBeforeConnection(std::move(token), operation);
  }
  QCoro::Task<> FinishAbandonedSubscriptionPreflight(VpnOperationId operation) {
    return controller_.FinishAbandonedSubscriptionPreflight(operation);
  }
  void SetEnrollmentIssue(std::optional<DeviceEnrollmentIssue> issue) {
    controller_.enrollment_issue_ = std::move(issue);
  }
  // Devices page: a limit the service cannot send (below 1), and start-up's deferred first load.
  void SetDeviceLimit(int64_t limit) { controller_.device_limit_ = limit; }
  void SetDeviceCatalogueAvailable(bool available) {
    controller_.device_catalogue_available_ = available;
  }

  // Location migration.
  // The migration followed and its progress text, as the pages read them.
  void SetLocationMigration(std::optional<LocationMigration> migration,
                            std::optional<std::string> progress) {
    // Writes the two values without arming the poll timer; migration_poll_armed() tells whether
    // the controller has armed it.
    controller_.location_migration_ = std::move(migration);
    controller_.migration_progress_ = std::move(progress);
  }
  void SetMigrationTarget(std::optional<Location> target) {
    controller_.migration_target_ = std::move(target);
  }
  std::optional<VpnProtocol> destination_protocol() const {
    return controller_.location_change_destination_protocol_;
  }
  bool migration_poll_armed() const { return controller_.migration_poll_timer_.has_value(); }
  QCoro::Task<> StartPreparedLocationMigration(VpnOperationId operation,
                                               std::optional<VpnProtocol> suspended,
                                               std::optional<VpnProtocol> destination) {
    // Both protocols have the same type, so swapping them would still compile: the suspended one
    // comes first, then the destination.
    return controller_.StartPreparedLocationMigration(operation, suspended, destination);
  }
  QCoro::Task<> ResumeStoredLocationMigration() {
    return controller_.ResumeStoredLocationMigration();
  }
  QCoro::Task<bool> EnsureSelectedLocationMatchesDevice(VpnOperationId operation) {
    return controller_.EnsureSelectedLocationMatchesDevice(operation);
  }

  // OpenVPN enrollment.
  QCoro::Task<> EnrollAndConnectOpenVpn(platform::SecretBytes token, VpnOperationId operation) {
    return controller_.EnrollAndConnectOpenVpn(std::move(token), operation);
  }
  QCoro::Task<std::optional<OpenVpnActivation>> CreateOpenVpnProfileWithPendingRetries(
      std::string csr, std::string device_id, VpnOperationId operation,
      platform::SecretBytes token) {
    // The controller takes a fifth argument, which is left empty here. `csr` and `device_id` are
    // both strings, so only their order tells them apart.
    return controller_.CreateOpenVpnProfileWithPendingRetries(
        std::move(csr), std::move(device_id), operation, std::move(token), std::nullopt);
  }
  void SetUnsavedDeviceBinding(std::optional<std::string> device_id) {
    controller_.unsaved_device_binding_ = std::move(device_id);
  }

  // Locations (loc).
  void SetPendingSelectedLocationId(std::optional<std::string> location_id) {
    // Writes `unavailable_location_id_`, the same member that unavailable_location_id() reads,
    // although the names differ.
    controller_.unavailable_location_id_ = std::move(location_id);
  }
  void RecordRecentLocation(const std::string& location_id) {
    controller_.RecordRecentLocation(location_id);
  }

  // Saved session (group ses).
  QCoro::Task<std::optional<platform::SecretBytes>> ReadSavedSessionToken() {
    return controller_.ReadSavedSessionToken();
  }
  QCoro::Task<> LoadProfile(std::optional<platform::SecretBytes> token,
                            std::optional<int64_t> expected_session_epoch = std::nullopt) {
    return controller_.LoadProfile(std::move(token), expected_session_epoch);
  }
  QCoro::Task<> RecoverSavedSession(bool allow_auto_connect = true) {
    return controller_.RecoverSavedSession(allow_auto_connect
                                               ? AppController::RecoveryAutoConnect::kAllowed
                                               : AppController::RecoveryAutoConnect::kSkipped);
  }
  void ScheduleSavedSessionVerificationRetry() {
    controller_.ScheduleSavedSessionVerificationRetry();
  }
  QCoro::Task<> ExpireLocalSession() { return controller_.ExpireLocalSession(); }
  QCoro::Task<> SaveTokenAsPending(platform::SecretBytes token) {
    return controller_.SaveTokenAsPending(std::move(token));
  }
  // Leaving out `unreadable` is not neutral: its default of false also clears a token store marked
  // unreadable before.
  void SetSavedSessionPending(bool pending, bool unreadable = false) {
    controller_.saved_session_verification_pending_ = pending;
    controller_.token_store_unreadable_ = unreadable;
  }
  void SetAutoConnectOnLaunch(bool on) { controller_.auto_connect_on_launch_ = on; }
  void SetLocationCatalogueAvailable(bool available) {
    controller_.location_catalogue_available_ = available;
  }
  bool session_retry_armed() const { return controller_.session_retry_timer_.has_value(); }
  size_t session_retry_index() const { return controller_.session_retry_index_; }

  // Sign-in and sign-out ("sgn").
  // The running browser attempt, or null.
  BrowserAuthAttempt* browser_attempt() { return controller_.browser_attempt_.get(); }
  bool has_pending_token_save() const { return controller_.pending_token_save_.has_value(); }

  // Tray, notifications and exit ("tray").
  void SetLanguage(AppLanguage language) { controller_.language_ = language; }
  void SetWindowsNotifications(bool on) { controller_.windows_notifications_ = on; }

  // Automatic reconnect and tunnel health (rec).
  void StartHealthTimer() { controller_.StartHealthTimer(); }
  void StartConnectivityListener() {
    // The callback captures the peer and not the controller, so this peer has to live for as long
    // as connectivity events can still arrive.
    controller_.window_.StartConnectivityListener(
        [this](WindowsConnectivityEvent event) { return controller_.OnConnectivityEvent(event); });
  }
  // Without a delay the controller gets `nullopt` and chooses the delay itself; tests pass one to
  // fix the moment in virtual time.
  void ScheduleAutomaticReconnect(std::optional<std::chrono::milliseconds> delay = std::nullopt) {
    controller_.ScheduleAutomaticReconnect(delay);
  }
  void CancelAutomaticReconnect() { controller_.CancelAutomaticReconnect(); }
  void SetAutomaticReconnect(bool on) { controller_.security_.automatic_reconnect = on; }
  void SetReconnectProtocol(std::optional<VpnProtocol> protocol) {
    controller_.reconnect_protocol_ = protocol;
  }
  void SetAutomaticReconnectRunning(bool running) {
    controller_.automatic_reconnect_running_ = running;
  }
  int consecutive_misses() const { return controller_.consecutive_misses_; }
  int consecutive_probe_errors() const { return controller_.consecutive_probe_errors_; }
  bool unconfirmed_by_health_check() const { return controller_.unconfirmed_by_health_check_; }
  bool bootstrap_refresh_requested() const { return controller_.bootstrap_refresh_requested_; }

 private:
  // A reference cannot be rebound, so one peer serves one controller for its whole life.
  AppController& controller_;
};

}  // namespace kivovpn::app::testing
