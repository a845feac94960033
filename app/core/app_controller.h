// The application's one state holder: every screen reads its state and calls its operations, and
// it tells its listeners after every change a screen shows. It owns the account client, the
// protected store, the channel wrappers, the browser sign-in and the update controller, runs the
// start-up, keeps the settings and derives the VPN status from what the desktop client reports.
#pragma once

#include <qcoroqmltask.h>
#include <qcorotask.h>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/api_client.h"
#include "app/account/browser_auth.h"
#include "app/account/browser_launcher.h"
#include "app/account/windows_update_bridge.h"
#include "app/account/windows_update_controller.h"
#include "app/bridges/network_protection_status.h"
#include "app/bridges/openvpn_bridge.h"
#include "app/bridges/secure_store.h"
#include "app/bridges/window_bridge.h"
#include "app/bridges/wireguard_bridge.h"
#include "app/core/device_list_model.h"
#include "app/core/enrollment_issues.h"
#include "app/core/locations/location_list_model.h"
#include "app/core/qml_types.h"
#include "app/core/session/sign_in_failure.h"
#include "app/core/windows_update_view.h"
#include "app/model/connection_state_machine.h"
#include "app/model/location_directory.h"
#include "app/model/models.h"
#include "app/model/report/diagnostic_error.h"
#include "app/model/security_settings.h"
#include "app/model/stored_preferences.h"
#include "app/runtime/cancel_signal.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/clock.h"
#include "app/runtime/completion.h"
#include "app/runtime/timer_service.h"
#include "app/texts/app_language.h"

namespace kivovpn::app {

namespace testing {
class AppControllerPeer;
}
class AppDiagnostics;
class ControllerDiagnosticsHost;
class DiagnosticsBridge;
class DiagnosticsController;

// The page the shell shows; the order is the sidebar's.
enum class AppSection { kConnection, kLocations, kDevices, kSettings, kHelp };

// What the controller is built on. The services it owns are made from these; all outlive it.
struct AppControllerEnvironment {
  ChannelClient& channels;
  TimerService& timers;
  const Clock& clock;
  // The account service the controller and the update check talk to.
  ApiClientSettings api;
  // The portal's page where the user approves a browser sign-in
  // (BrandConfig::portal_windows_connect).
  std::string browser_sign_in_page = {};
};

// Who asked for a runtime verification: the user (which starts the retry schedule again) or the
// retry timer.
enum class VerificationTrigger { kManual, kAutomatic };

// Whether a tunnel-state load may act on what it finds (start-up) or only record it (a
// verification, the health check of a runtime held by another user).
enum class TunnelStateLoad { kCommit, kObservationOnly };

class AppController : public QObject {
  Q_OBJECT
  // Every property but the diagnostics' changes with the one signal `changed`: the screens read
  // again on each. The names are the ones the screens use; enumerations are the QML mirrors of
  // qml_types.h, and an optional record is undefined when absent.
  Q_PROPERTY(bool isInitialized READ initialized NOTIFY changed)
  Q_PROPERTY(kivovpn::app::qml::VpnStatus vpnStatus READ vpnStatusValue NOTIFY changed)
  Q_PROPERTY(kivovpn::app::qml::AppSection selectedSection READ selectedSectionValue NOTIFY changed)
  Q_PROPERTY(kivovpn::app::qml::ThemeMode themeMode READ themeModeValue NOTIFY changed)
  // The language's storage value ("system", "fr", "pt_BR" …), as the texts name languages.
  Q_PROPERTY(QString language READ languageStorageValue NOTIFY changed)
  Q_PROPERTY(kivovpn::app::qml::VpnProtocolPreference protocolPreference READ
                 protocolPreferenceValue NOTIFY changed)
  Q_PROPERTY(
      kivovpn::app::qml::VpnProtocol connectionProtocol READ connectionProtocolValue NOTIFY changed)
  // A VpnProtocol, or undefined.
  Q_PROPERTY(QVariant connectedProtocol READ connectedProtocolValue NOTIFY changed)
  Q_PROPERTY(
      QVariant retainedProtectionProtocol READ retainedProtectionProtocolValue NOTIFY changed)
  // Invalid when not connected.
  Q_PROPERTY(QDateTime connectedAt READ connectedAtValue NOTIFY changed)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY changed)
  Q_PROPERTY(bool dnsProtection READ dnsProtection NOTIFY changed)
  Q_PROPERTY(bool webRtcProtection READ webRtcProtection NOTIFY changed)
  Q_PROPERTY(bool automaticReconnect READ automaticReconnect NOTIFY changed)
  Q_PROPERTY(bool launchWithWindows READ launchWithWindows NOTIFY changed)
  Q_PROPERTY(bool autoConnectOnLaunch READ autoConnectOnLaunch NOTIFY changed)
  Q_PROPERTY(bool windowsNotifications READ windowsNotifications NOTIFY changed)
  Q_PROPERTY(bool openVpnAvailable READ openVpnAvailable NOTIFY changed)
  Q_PROPERTY(QString message READ messageText NOTIFY changed)
  Q_PROPERTY(QString securitySettingsMessage READ securitySettingsMessageText NOTIFY changed)
  Q_PROPERTY(QString preferenceMessage READ preferenceMessageText NOTIFY changed)
  Q_PROPERTY(QString updateMessage READ updateMessageText NOTIFY changed)
  Q_PROPERTY(bool isBusy READ IsBusy NOTIFY changed)
  Q_PROPERTY(bool canChangeNetworkProtection READ CanChangeNetworkProtection NOTIFY changed)
  Q_PROPERTY(bool canRetryConnection READ CanRetryConnection NOTIFY changed)
  Q_PROPERTY(bool requiresExplicitDisconnect READ RequiresExplicitDisconnect NOTIFY changed)
  Q_PROPERTY(bool runtimeOwnedByAnotherUser READ RuntimeOwnedByAnotherUser NOTIFY changed)
  Q_PROPERTY(bool runtimeVerificationFailed READ runtimeVerificationPending NOTIFY changed)
  Q_PROPERTY(bool runtimeVerificationRunning READ runtimeVerificationRunning NOTIFY changed)
  // An integer, or undefined.
  Q_PROPERTY(QVariant runtimeVerificationWindowsError READ runtimeVerificationWindowsErrorValue
                 NOTIFY changed)
  Q_PROPERTY(bool canInstallUpdate READ CanInstallUpdate NOTIFY changed)
  Q_PROPERTY(bool locationsLoading READ locationsLoading NOTIFY changed)
  Q_PROPERTY(bool locationsAvailable READ locationCatalogueAvailable NOTIFY changed)
  Q_PROPERTY(bool devicesAvailable READ deviceCatalogueAvailable NOTIFY changed)
  // The update operations, their state and the known release.
  Q_PROPERTY(kivovpn::app::WindowsUpdateView* updates READ updatesView CONSTANT)
  // OpenVPN enrollment: properties.

  // Devices and subscription: properties.
  Q_PROPERTY(QObject* deviceList READ deviceListModel CONSTANT)
  Q_PROPERTY(int deviceLimit READ deviceLimitValue NOTIFY changed)
  Q_PROPERTY(bool devicesLoading READ isLoadingDevices NOTIFY changed)
  Q_PROPERTY(QString devicesMessage READ deviceMessageText NOTIFY changed)
  Q_PROPERTY(QString revokingDeviceId READ revokingDeviceIdText NOTIFY changed)
  Q_PROPERTY(bool isRevokingCurrentDevice READ isRevokingCurrentDevice NOTIFY changed)
  // A Subscription, or undefined.
  Q_PROPERTY(QVariant subscription READ subscriptionValue NOTIFY changed)
  Q_PROPERTY(bool subscriptionLoading READ isLoadingSubscription NOTIFY changed)
  Q_PROPERTY(QString subscriptionMessage READ subscriptionMessageText NOTIFY changed)

  // Devices page: the list as records and the refused enrollment's card.
  // VpnDevice records, in the service's order.
  Q_PROPERTY(QVariantList devices READ devicesValue NOTIFY changed)
  // A DeviceEnrollmentIssue, or undefined.
  Q_PROPERTY(QVariant deviceEnrollmentIssue READ deviceEnrollmentIssueValue NOTIFY changed)

  // Location migration: properties.
  Q_PROPERTY(bool isLocationMigrationActive READ LocationMigrationActive NOTIFY changed)
  Q_PROPERTY(bool isPollingMigration READ isPollingMigration NOTIFY changed)
  Q_PROPERTY(QString locationMigrationMessage READ migrationProgressText NOTIFY changed)
  Q_PROPERTY(QString locationMigrationError READ migrationMessageText NOTIFY changed)

  // Saved session: properties.
  // A UserProfile, or undefined.
  Q_PROPERTY(QVariant profile READ profileValue NOTIFY changed)
  Q_PROPERTY(
      bool savedSessionVerificationPending READ saved_session_verification_pending NOTIFY changed)
  Q_PROPERTY(QString savedSessionMessage READ savedSessionMessageText NOTIFY changed)
  Q_PROPERTY(bool isRecoveringSavedSession READ isRecoveringSavedSession NOTIFY changed)
  Q_PROPERTY(qint64 sessionEpoch READ session_epoch NOTIFY changed)

  // Sign-in and sign-out: properties.
  Q_PROPERTY(bool isSigningIn READ isSigningIn NOTIFY changed)
  Q_PROPERTY(bool isSigningOut READ isSigningOut NOTIFY changed)
  Q_PROPERTY(kivovpn::app::qml::BrowserSignInStatus browserSignInStatus READ
                 browserSignInStatusValue NOTIFY changed)
  Q_PROPERTY(QString browserSignInMessage READ browserSignInMessageText NOTIFY changed)

  // Locations: properties.
  Q_PROPERTY(QObject* orderedLocations READ orderedLocationModel CONSTANT)
  // Locations as maps of the location model's roles; an absent one is an empty map.
  Q_PROPERTY(QVariantList locations READ locationsValue NOTIFY changed)
  Q_PROPERTY(QVariantMap selectedLocation READ selectedLocationValue NOTIFY changed)
  Q_PROPERTY(QVariantMap tunnelLocation READ tunnelLocationValue NOTIFY changed)
  Q_PROPERTY(bool selectedLocationMissing READ selectedLocationMissing NOTIFY changed)

  // Automatic reconnect and tunnel health: properties.
  Q_PROPERTY(int automaticReconnectAttempts READ automaticReconnectAttempts NOTIFY changed)
  Q_PROPERTY(bool automaticReconnectRunning READ automaticReconnectRunning NOTIFY changed)
  Q_PROPERTY(bool automaticReconnectScheduled READ automaticReconnectScheduled NOTIFY changed)

  // Tray, notifications and exit: properties.

  // The diagnostic page and the consent switch (qml_diagnostics.cc). They have their own signal,
  // `diagnosticsChanged`, also sent with every `changed` as they read the session and busy state:
  // a change of the report queue or of a run refreshes only the screens that show them. French
  // source texts; an empty text or an undefined number when there is none.
  Q_PROPERTY(bool userDiagnosticRunning READ userDiagnosticRunningValue NOTIFY diagnosticsChanged)
  Q_PROPERTY(bool cleanupRepairRunning READ cleanupRepairRunningValue NOTIFY diagnosticsChanged)
  Q_PROPERTY(bool completeDiagnosticCollecting READ completeDiagnosticCollectingValue NOTIFY
                 diagnosticsChanged)
  Q_PROPERTY(
      bool completeDiagnosticRunning READ completeDiagnosticRunningValue NOTIFY diagnosticsChanged)
  Q_PROPERTY(QString diagnosticNotice READ diagnosticNoticeText NOTIFY diagnosticsChanged)
  Q_PROPERTY(bool canRunDiagnostic READ canRunDiagnosticValue NOTIFY diagnosticsChanged)
  Q_PROPERTY(bool canRepairDiagnosticCleanup READ canRepairDiagnosticCleanupValue NOTIFY
                 diagnosticsChanged)
  // DiagnosticCheckView and DiagnosticDeliveryView records, in the page's order.
  Q_PROPERTY(QVariantList diagnosticChecks READ diagnosticChecksValue NOTIFY diagnosticsChanged)
  Q_PROPERTY(
      QVariantList diagnosticDeliveries READ diagnosticDeliveriesValue NOTIFY diagnosticsChanged)
  Q_PROPERTY(QString diagnosticDeliveryError READ diagnosticDeliveryErrorText NOTIFY
                 diagnosticsChanged)
  Q_PROPERTY(
      QString diagnosticDeliveryCode READ diagnosticDeliveryCodeText NOTIFY diagnosticsChanged)
  Q_PROPERTY(QVariant diagnosticDeliveryHttpStatus READ diagnosticDeliveryHttpStatusValue NOTIFY
                 diagnosticsChanged)
  Q_PROPERTY(QString diagnosticPreview READ diagnosticPreviewText NOTIFY diagnosticsChanged)
  Q_PROPERTY(QString diagnosticLocalExport READ diagnosticLocalExportText NOTIFY diagnosticsChanged)
  // The stored consent to automatic reports, as the report queue last read it for this account.
  Q_PROPERTY(bool diagnosticAutomaticConsent READ diagnosticAutomaticConsentValue NOTIFY
                 diagnosticsChanged)
  // The report queue is bound to the signed-in account (an account and a token provider).
  Q_PROPERTY(
      bool diagnosticSessionBound READ diagnosticSessionBoundValue NOTIFY diagnosticsChanged)

 public:
  explicit AppController(AppControllerEnvironment environment, QObject* parent = nullptr);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // The start-up sequence, once; ends when start-up (an automatic connection at launch included)
  // is over. A failure is traced under "initialize" and passed on; the controller then stays not
  // initialized.
  QCoro::Task<> Initialize();
  // For the root item, which does not wait: Initialize under Detach.
  Q_INVOKABLE void initialize();

  // Settings. None fails to its caller: a failed save becomes a page message.
  QCoro::Task<> SetTheme(ThemeMode mode);
  QCoro::Task<> SetLanguage(AppLanguage language);
  QCoro::Task<> SetProtocolPreference(VpnProtocolPreference preference);
  QCoro::Task<> SetKillSwitch(bool on);
  QCoro::Task<> SetDnsProtection(bool on);
  QCoro::Task<> SetWebRtcProtection(bool on);
  QCoro::Task<> SetAutomaticReconnect(bool on);
  QCoro::Task<> SetAutoConnectOnLaunch(bool on);
  QCoro::Task<> SetWindowsNotifications(bool on);
  QCoro::Task<> SetLaunchWithWindows(bool on);

  // The connection road. Each runs as the one connection command or joins the running one; none
  // fails to its caller.
  // Connects, or disconnects when an explicit disconnect is required.
  QCoro::Task<> QuickConnect();
  // A new connection to the selected location when CanRetryConnection allows it.
  QCoro::Task<> RetryConnection();
  bool CanRetryConnection() const;
  // Replaces this computer's WireGuard identity for the account, then enrolls and connects.
  QCoro::Task<> RetryAfterIdentityReset();
  // Installs what the update controller prepared, after the tunnel is taken down.
  QCoro::Task<> InstallPreparedUpdate();
  // How long the tunnel has been up: the stopwatch plus the carried offset.
  std::chrono::milliseconds ConnectedDuration() const;
  // UTC microseconds, or none; a time further back than 365 days counts as 365 days.
  void SetConnectedAt(std::optional<int64_t> utc_microseconds);
  // Busy for the exit confirmation: as IsBusy, but a launched installation whose quit failed
  // does not keep the user from closing the program as told.
  bool IsBusyForExit() const;

  // OpenVPN enrollment: public operations and state.
  // Renews this computer's OpenVPN certificate and connects with it: runs as the connection
  // command, never fails to its caller.
  QCoro::Task<> RenewOpenVpnProfile();

  // Devices and subscription: public operations and state.
  // Reloads the account's device list; never fails.
  QCoro::Task<> RefreshDevices();
  const std::vector<VpnDevice>& devices() const { return devices_; }
  int64_t device_limit() const { return device_limit_; }
  // This computer's device in the list, or none.
  const VpnDevice* CurrentDevice() const;
  enum class DeviceRevocationResult { kRevoked, kRevokedWithLocalCleanupWarning, kFailed };
  // Revokes `device` at the account service; for this computer's device also takes the tunnel
  // down and drops the local VPN identities. A second call while one runs gets its result.
  QCoro::Task<DeviceRevocationResult> RevokeDevice(VpnDevice device);
  // Reloads the subscription for the account panel, or joins the request that runs.
  QCoro::Task<> RefreshSubscription();
  DeviceListModel* deviceListModel() { return &device_list_; }
  bool isLoadingDevices() const { return is_loading_devices_; }
  const std::optional<std::string>& device_message() const { return device_message_; }
  const std::optional<std::string>& revoking_device_id() const { return revoking_device_id_; }
  bool isRevokingCurrentDevice() const { return revoking_current_device_; }
  const std::optional<Subscription>& subscription() const { return subscription_; }
  bool isLoadingSubscription() const { return is_loading_subscription_; }
  const std::optional<std::string>& subscription_message() const { return subscription_message_; }
  int deviceLimitValue() const { return static_cast<int>(device_limit_); }
  QString deviceMessageText() const;
  QString revokingDeviceIdText() const;
  QString subscriptionMessageText() const;
  // Devices page: the property forms of the list and of the enrollment issue.
  QVariantList devicesValue() const;
  QVariant deviceEnrollmentIssueValue() const;

  // Saved session: public operations and state.
  // The user's retry of the saved sign-in: the automatic retries start over, the account
  // service's addresses are asked for again, and no connection follows.
  QCoro::Task<> RetrySavedSessionVerification();
  Q_INVOKABLE QCoro::QmlTask retrySavedSessionVerification();
  const std::optional<UserProfile>& profile() const { return profile_; }
  const std::optional<std::string>& saved_session_message() const { return saved_session_message_; }
  bool token_store_unreadable() const { return token_store_unreadable_; }
  bool isRecoveringSavedSession() const { return saved_session_recovery_running_; }
  bool local_session_clearing() const { return local_session_clearing_; }
  QString savedSessionMessageText() const;

  // Sign-in and sign-out: public operations and state.
  // The e-mail and password sign-in; true once signed in. A refusal sends nothing; every failure
  // becomes `message`.
  QCoro::Task<bool> SignIn(std::string email, platform::SecretBytes password);
  // The sign-in through the portal in the user's browser; on failure `browser_sign_in_message`
  // takes `message`.
  QCoro::Task<bool> SignInWithBrowser();
  // Opens the running attempt's authorization page again; true when the browser opened.
  QCoro::Task<bool> ReopenBrowserSignIn();
  // Ends the running browser sign-in at once (it yields false without a message).
  void CancelBrowserSignIn();
  // Takes the tunnel down when it must be, then erases the saved session and the account state.
  // A failure of the tunnel steps reaches the caller; a failed erase keeps the user signed in.
  QCoro::Task<> SignOut();
  // QML's forms: each ends with the operation's value, false when it failed.
  Q_INVOKABLE QCoro::QmlTask signIn(const QString& email, const QString& password);
  Q_INVOKABLE QCoro::QmlTask signInWithBrowser();
  Q_INVOKABLE QCoro::QmlTask reopenBrowserSignIn();
  Q_INVOKABLE void cancelBrowserSignIn() { CancelBrowserSignIn(); }
  // Ends when the sign-out ended; a failure is traced and its text is `message`.
  Q_INVOKABLE QCoro::QmlTask signOut();
  bool isSigningIn() const { return sign_in_busy_; }
  bool isSigningOut() const { return signing_out_; }
  BrowserSignInStatus browser_sign_in_status() const { return browser_status_; }
  const std::optional<std::string>& browser_sign_in_message() const {
    return browser_sign_in_message_;
  }
  QString browserSignInMessageText() const;

  // Locations: public operations and state.
  // Reloads the catalogue; never fails. Only the answer of the latest refresh of the current
  // session is applied. `preferred_location_id` is kept when nothing is selected yet.
  QCoro::Task<> RefreshLocations(std::optional<std::string> preferred_location_id = std::nullopt);
  // The page's refresh: OpenVPN's availability when it reads as unavailable, then the catalogue.
  QCoro::Task<> RefreshLocationsOnRequest();
  // The page's choice: saved as the selected location; nothing while a VPN operation is busy.
  QCoro::Task<> SelectLocation(Location location);
  // Adds or removes a favourite and saves the set; a failed save puts the old set back.
  QCoro::Task<> ToggleFavoriteLocation(Location location);
  bool IsFavoriteLocation(const Location& location) const;
  bool IsRecentLocation(const Location& location) const;
  // The location of the connected tunnel: the catalogue's, the last device location's or this
  // computer's device's entry with the connected location id; else none.
  std::optional<Location> TunnelLocation() const;
  // The catalogue in the page's order, kept sorted as the catalogue, favourites and recents change.
  const std::vector<Location>& ordered_locations() const { return ordered_locations_; }
  const std::vector<Location>& locations() const { return locations_; }
  const std::optional<Location>& selected_location() const { return selected_location_; }
  bool selectedLocationMissing() const { return selected_location_unavailable_; }
  const std::optional<std::string>& pending_selected_location_id() const {
    return unavailable_location_id_;
  }
  int64_t locations_generation() const { return locations_generation_; }
  // For the pages, which hold a location by its id.
  Q_INVOKABLE QCoro::QmlTask refreshLocations();
  Q_INVOKABLE QCoro::QmlTask selectLocation(const QString& location_id);
  Q_INVOKABLE QCoro::QmlTask toggleFavoriteLocation(const QString& location_id);
  // A LocationChangePreparation; unavailable for an id not in the catalogue or on a failure.
  Q_INVOKABLE QCoro::QmlTask prepareLocationChange(const QString& location_id);
  Q_INVOKABLE bool isFavoriteLocation(const QString& location_id) const;
  Q_INVOKABLE bool isRecentLocation(const QString& location_id) const;
  LocationListModel* orderedLocationModel() { return &ordered_location_model_; }
  QVariantList locationsValue() const;
  QVariantMap selectedLocationValue() const;
  QVariantMap tunnelLocationValue() const;

  // Location migration: public operations and state.
  // How a change to `location` would happen; the locations page asks only while nothing is busy.
  QCoro::Task<LocationChangePreparation> PrepareLocationChange(Location location);
  // Carries out the prepared change as a connection command; nothing without one.
  QCoro::Task<> ConfirmPreparedLocationChange();
  // Polls the known migration at once (the page's refresh of the progress).
  QCoro::Task<> PollLocationMigrationNow();
  Q_INVOKABLE QCoro::QmlTask confirmPreparedLocationChange();
  Q_INVOKABLE QCoro::QmlTask pollLocationMigrationNow();
  // A migration is known and not blocked.
  bool LocationMigrationActive() const {
    return location_migration_.has_value() &&
           location_migration_->status != LocationMigrationStatus::kBlocked;
  }
  const std::optional<LocationMigration>& location_migration() const { return location_migration_; }
  const std::optional<Location>& migration_target() const { return migration_target_; }
  const std::optional<std::string>& migration_progress() const { return migration_progress_; }
  const std::optional<std::string>& migration_message() const { return migration_message_; }
  bool isPollingMigration() const { return is_polling_migration_; }
  QString migrationProgressText() const;
  QString migrationMessageText() const;

  // Automatic reconnect and tunnel health: public operations and state.
  int automaticReconnectAttempts() const { return reconnect_attempts_; }
  bool automaticReconnectRunning() const { return automatic_reconnect_running_; }
  bool automaticReconnectScheduled() const { return reconnect_timer_.has_value(); }
  bool health_probe_running() const { return health_probe_running_; }

  // Tray, notifications and exit: public operations and state.
  // The id of the location the tunnel was connected to, or none.
  const std::optional<std::string>& connected_location_id() const { return connected_location_id_; }

  // Reads the runtime's state again when a verification is pending and none runs.
  QCoro::Task<> RetryRuntimeVerification(
      VerificationTrigger trigger = VerificationTrigger::kManual);

  // Where a failure reported to the diagnostics is also told: (code, operation, stage, HTTP
  // status). The code is the update failure's own: the diagnostics turn it into its report code.
  // Set once; a second assignment throws StateError.
  using DiagnosticFailureSink =
      std::function<void(const std::string& code, const std::string& operation,
                         const std::string& stage, std::optional<int64_t> http_status)>;
  void SetDiagnosticFailureSink(DiagnosticFailureSink sink);

  // The report queue and the diagnostic runs that work on this controller.
  DiagnosticsController& diagnostics() { return *diagnostics_; }
  AppDiagnostics& app_diagnostics() { return *app_diagnostics_; }

  // A number outside the sections does nothing.
  Q_INVOKABLE void selectSection(kivovpn::app::qml::AppSection section);

  // The operations as QML calls them (qml_surface.cc). Each ends when its work ended; none fails
  // to QML: a failure is traced and becomes a page message as the operation says.
  Q_INVOKABLE QCoro::QmlTask quickConnect();
  Q_INVOKABLE QCoro::QmlTask retryConnection();
  Q_INVOKABLE QCoro::QmlTask retryAfterIdentityReset();
  Q_INVOKABLE QCoro::QmlTask renewOpenVpnProfile();
  Q_INVOKABLE QCoro::QmlTask retryRuntimeVerification();
  Q_INVOKABLE QCoro::QmlTask installPreparedUpdate();
  Q_INVOKABLE QCoro::QmlTask refreshDevices();
  // A DeviceRevocationResult; failed for an id not in the list or on a failure.
  Q_INVOKABLE QCoro::QmlTask revokeDevice(const QString& device_id);
  Q_INVOKABLE QCoro::QmlTask refreshSubscription();
  Q_INVOKABLE QCoro::QmlTask setTheme(kivovpn::app::qml::ThemeMode mode);
  // By the language's storage value; an unknown value does nothing.
  Q_INVOKABLE QCoro::QmlTask setLanguage(const QString& storage_value);
  Q_INVOKABLE QCoro::QmlTask setProtocolPreference(
      kivovpn::app::qml::VpnProtocolPreference preference);
  Q_INVOKABLE QCoro::QmlTask setKillSwitch(bool on);
  Q_INVOKABLE QCoro::QmlTask setDnsProtection(bool on);
  Q_INVOKABLE QCoro::QmlTask setWebRtcProtection(bool on);
  Q_INVOKABLE QCoro::QmlTask setAutomaticReconnect(bool on);
  Q_INVOKABLE QCoro::QmlTask setAutoConnectOnLaunch(bool on);
  Q_INVOKABLE QCoro::QmlTask setWindowsNotifications(bool on);
  Q_INVOKABLE QCoro::QmlTask setLaunchWithWindows(bool on);
  Q_INVOKABLE bool isCurrentDevice(const QString& device_id) const;
  // The diagnostic page's and the consent switch's operations (qml_diagnostics.cc).
  Q_INVOKABLE QCoro::QmlTask runCompleteDiagnostic();
  Q_INVOKABLE QCoro::QmlTask runUserDiagnostic();
  // Only after the user confirmed it.
  Q_INVOKABLE QCoro::QmlTask repairDiagnosticCleanup();
  // The local export's text; empty when it could not be collected.
  Q_INVOKABLE QCoro::QmlTask collectLocalDiagnosticExport();
  // True when the new consent was saved.
  Q_INVOKABLE QCoro::QmlTask setDiagnosticAutomaticConsent(bool enabled);
  Q_INVOKABLE QCoro::QmlTask cancelDiagnostic(const QString& report_id);
  // True when the retry was taken.
  Q_INVOKABLE QCoro::QmlTask retryDiagnostic(const QString& report_id);
  // Milliseconds; read on the screen's own clock, as it changes without a notification.
  Q_INVOKABLE qint64 connectedDuration() const { return ConnectedDuration().count(); }
  void SelectSection(AppSection section);
  // True once when the sign-in prompt was asked for, which this clears.
  Q_INVOKABLE bool takeSignInPrompt();

  // The connection page: its one-second clock runs on the controller's own timers.
  TimerService& timer_service() const { return timers_; }

  // Derived state.
  // An update installing, a verification running, a connection command running, this computer's
  // device being revoked, or a preference or security save pending.
  bool IsBusy() const;
  bool CanChangeNetworkProtection() const;
  // Connected or blocked, a protocol whose protection was retained, or a tunnel state unconfirmed.
  bool RequiresExplicitDisconnect() const;
  // The last protection status of either protocol says another user holds the runtime.
  bool RuntimeOwnedByAnotherUser() const;
  bool CanInstallUpdate() const;

  // Plain state, for the screens and the tests.
  bool initialized() const { return initialized_; }
  VpnStatus vpn_status() const { return machine_.status(); }
  AppSection selected_section() const { return section_; }
  ThemeMode theme_mode() const { return theme_; }
  AppLanguage language() const { return language_; }
  VpnProtocolPreference protocol_preference() const { return protocol_preference_; }
  VpnProtocol connection_protocol() const { return connection_protocol_; }
  const SecuritySettings& security_settings() const { return security_; }
  bool killSwitch() const { return security_.kill_switch; }
  bool dnsProtection() const { return security_.dns_protection; }
  bool webRtcProtection() const { return security_.web_rtc_protection; }
  bool automaticReconnect() const { return security_.automatic_reconnect; }
  bool launchWithWindows() const { return launch_with_windows_; }
  bool autoConnectOnLaunch() const { return auto_connect_on_launch_; }
  bool windowsNotifications() const { return windows_notifications_; }
  bool openVpnAvailable() const { return openvpn_available_; }
  const std::vector<std::string>& favorite_location_ids() const { return favorites_; }
  const std::vector<std::string>& recent_location_ids() const { return recent_locations_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& security_settings_message() const {
    return security_settings_message_;
  }
  const std::optional<std::string>& preference_message() const { return preference_message_; }
  const std::optional<std::string>& update_message() const { return update_message_; }
  std::optional<VpnProtocol> active_protocol() const { return active_protocol_; }
  std::optional<VpnProtocol> retained_protection_protocol() const { return retained_protocol_; }
  bool tunnel_state_unconfirmed() const { return tunnel_state_unconfirmed_; }
  bool runtimeVerificationPending() const { return runtime_verification_pending_; }
  bool runtimeVerificationRunning() const { return runtime_verification_running_; }
  const std::optional<std::string>& runtime_failure_code() const { return runtime_failure_code_; }
  std::optional<uint32_t> runtime_windows_error() const { return runtime_windows_error_; }
  bool deferred_startup_auto_connect() const { return deferred_startup_auto_connect_; }
  bool locationsLoading() const { return locations_loading_; }
  bool locationCatalogueAvailable() const { return location_catalogue_available_; }
  bool deviceCatalogueAvailable() const { return device_catalogue_available_; }
  bool saved_session_verification_pending() const { return saved_session_verification_pending_; }
  const std::optional<std::string>& current_device_id() const { return current_device_id_; }
  const std::optional<DeviceEnrollmentIssue>& enrollment_issue() const { return enrollment_issue_; }
  int64_t session_epoch() const { return session_epoch_; }
  WindowsUpdateController& updates() { return updates_; }

  // The property forms.
  qml::VpnStatus vpnStatusValue() const;
  qml::AppSection selectedSectionValue() const;
  qml::ThemeMode themeModeValue() const;
  qml::VpnProtocolPreference protocolPreferenceValue() const;
  qml::VpnProtocol connectionProtocolValue() const;
  QVariant connectedProtocolValue() const;
  QVariant retainedProtectionProtocolValue() const;
  QDateTime connectedAtValue() const;
  QVariant runtimeVerificationWindowsErrorValue() const;
  QVariant subscriptionValue() const;
  QVariant profileValue() const;
  qml::BrowserSignInStatus browserSignInStatusValue() const;
  WindowsUpdateView* updatesView() { return &updates_view_; }
  QString languageStorageValue() const;
  QString connectionProtocolName() const;
  QString messageText() const;
  QString securitySettingsMessageText() const;
  QString preferenceMessageText() const;
  QString updateMessageText() const;
  bool userDiagnosticRunningValue() const;
  bool cleanupRepairRunningValue() const;
  bool completeDiagnosticCollectingValue() const;
  bool completeDiagnosticRunningValue() const;
  QString diagnosticNoticeText() const;
  bool canRunDiagnosticValue() const;
  bool canRepairDiagnosticCleanupValue() const;
  QVariantList diagnosticChecksValue() const;
  QVariantList diagnosticDeliveriesValue() const;
  QString diagnosticDeliveryErrorText() const;
  QString diagnosticDeliveryCodeText() const;
  QVariant diagnosticDeliveryHttpStatusValue() const;
  QString diagnosticPreviewText() const;
  QString diagnosticLocalExportText() const;
  bool diagnosticAutomaticConsentValue() const;
  bool diagnosticSessionBoundValue() const;

 signals:
  void changed();
  // The diagnostics' own change: the runs, the report queue, the consent.
  void diagnosticsChanged();

 private:
  friend class testing::AppControllerPeer;
  friend class ControllerDiagnosticsHost;

  // What a security save changes; the others keep their current value.
  struct SecurityChange {
    std::optional<bool> kill_switch;
    std::optional<bool> dns_protection;
    std::optional<bool> web_rtc_protection;
    std::optional<bool> automatic_reconnect;
    bool requires_disconnected_tunnel = false;
  };
  // The tokens a reconciliation checks before it acts.
  struct ReconciliationScope {
    std::optional<int64_t> expected_session_epoch;
    std::optional<VpnOperationId> operation_id;
    bool restoring_startup_state = false;
  };

  // A command's body, given its operation id.
  using CommandBody = std::function<QCoro::Task<>(VpnOperationId)>;
  enum class DuringUpdate { kRefused, kAllowed };
  enum class ToggleDirection { kConnect, kDisconnect };
  enum class MigrationCheck { kCheck, kSkip };
  // Whether the tunnel came back from the native side's cached configuration or a recovery.
  enum class ConnectedMark { kFresh, kCached };
  enum class OpenVpnProfileRelease { kAllowed, kDone };
  // The native error of the last failed native connect and the command it belongs to.
  struct NativeFailureRecord {
    std::string code;
    VpnOperationId operation = 0;
  };
  struct DeviceRegistration {
    DeviceConfiguration configuration;
    bool requested_dual_stack = false;
  };
  // What a restore of a retained protection checks and says.
  struct RetainedProtectionScope {
    std::optional<int64_t> expected_generation;
    std::optional<std::string> message;
    std::optional<VpnOperationId> operation_id;
  };

  void Notify() { emit changed(); }
  void NotifyDiagnostics() { emit diagnosticsChanged(); }

  // Settings (settings_operations.cc).
  QCoro::Task<bool> PersistExperiencePreference(std::function<QCoro::Task<>()> save,
                                                std::function<void()> apply,
                                                std::string failure_text);
  QCoro::Task<> PersistSecuritySettingsChange(SecurityChange change);
  QCoro::Task<> RunSecuritySave(SecurityChange change, Completion previous);
  bool CanSaveDisconnectedSecuritySettings() const;
  void ApplySecuritySettings(const SecuritySettings& settings);
  void ConfigureNativeNetworkProtection();

  // Start-up (startup_sequence.cc).
  QCoro::Task<> RunStartupSequence();
  // True while start-up epoch `epoch` is still the session: no sign-out, the epoch unchanged.
  bool IsCurrentSession(int64_t epoch) const;
  void OnUpdateChanged();

  // Runtime observation (runtime_observation.cc).
  QCoro::Task<> LoadTunnelState(TunnelStateLoad mode = TunnelStateLoad::kCommit);
  QCoro::Task<> LoadOpenVpnRuntime();
  // LoadOpenVpnRuntime again when OpenVPN reads as unavailable: the service that answers may
  // have started since, or its TUN device been set up.
  QCoro::Task<> RecheckOpenVpnRuntime();
  QCoro::Task<std::optional<VpnProtocol>> NetworkProtectionOwner(
      std::optional<std::string> trace_prefix = std::nullopt);
  QCoro::Task<std::optional<bool>> NativeProtectionActive(
      VpnProtocol protocol, std::optional<std::string> trace_prefix = std::nullopt);
  QCoro::Task<std::optional<bool>> ReadNativeConnected(
      VpnProtocol protocol, std::optional<std::string> stage = std::nullopt);
  QCoro::Task<bool> IsTunnelStillConnected(VpnProtocol protocol);
  void ClearRuntimeVerification();
  void ScheduleRuntimeVerificationRetry();
  QCoro::Task<> ResumeDeferredStartupAutoConnect();
  // A native read that never fails: the value, or none (traced when `stage` is given). `read`
  // starts the call, so the "begin" trace comes before it. Instantiated in runtime_observation.cc
  // for bool and NetworkProtectionStatus.
  template <typename T>
  QCoro::Task<std::optional<T>> ReadNativeState(std::function<QCoro::Task<T>()> read,
                                                std::optional<std::string> stage);
  // Traces a failed native read under `stage`; while a tunnel-state load runs, also keeps its
  // first failure code and Windows error for the verification's text.
  void RecordNativeStateFailure(const std::string& stage, std::exception_ptr error,
                                int64_t duration_ms);

  // Reconciliation after a failed disconnect (network_state_reconciliation.cc).
  QCoro::Task<> RestoreNetworkStateAfterFailedDisconnect(std::optional<VpnProtocol> protocol,
                                                         ReconciliationScope scope);
  bool MarkNativeDisconnected(std::optional<VpnOperationId> operation_id = std::nullopt);
  bool RetainedProtectionBlocksTraffic() const;
  std::string PartialProtectionMessage() const;
  // The text for the code of the last failed runtime verification.
  std::string RuntimeVerificationFailureMessage() const;

  // Connectivity events are ignored until now + `duration`; never shortens an earlier window.
  void IgnoreConnectivityEvents(std::chrono::milliseconds duration);

  // The command runner and the connect road (connection_commands.cc).
  // The running command's completion (already complete when refused or joined to nothing).
  Completion RunConnectionCommand(CommandBody body, VpnStatus initial_status,
                                  DuringUpdate during_update = DuringUpdate::kRefused);
  QCoro::Task<> ExecuteConnectionCommand(VpnOperationId operation, CommandBody body,
                                         Completion completion);
  QCoro::Task<> QuickConnectBody(VpnOperationId operation, ToggleDirection direction);
  QCoro::Task<> ToggleConnection(VpnOperationId operation, ToggleDirection direction);
  QCoro::Task<> StartDeviceConnection(VpnOperationId operation,
                                      std::optional<VpnProtocol> forced_protocol = std::nullopt,
                                      MigrationCheck migration_check = MigrationCheck::kCheck);
  std::optional<VpnProtocol> ProtocolForConnection(std::optional<VpnProtocol> forced) const;
  // Ends the connect in error with the OpenVPN card: OpenVPN cannot be used on this computer.
  void RefuseOpenVpnUnavailable(VpnOperationId operation);
  QCoro::Task<bool> PrepareConnectionNetworkProtection(VpnProtocol protocol,
                                                       VpnOperationId operation);
  bool MarkNativeConnected(VpnProtocol protocol, VpnOperationId operation,
                           ConnectedMark mark = ConnectedMark::kFresh);
  QCoro::Task<> RetryConnectionBody(VpnOperationId operation);
  // The command location while a command runs, else the selected location.
  const std::optional<Location>& LocationInForce() const;
  bool IsCommandRunning() const { return running_command_.has_value(); }

  // WireGuard enrollment and the enrollment errors (wireguard_enrollment.cc,
  // enrollment_errors.cc).
  QCoro::Task<> EnrollAndConnect(platform::SecretBytes token, IdentityWasReset identity_was_reset,
                                 VpnOperationId operation,
                                 OpenVpnProfileRelease release = OpenVpnProfileRelease::kAllowed);
  QCoro::Task<std::optional<DeviceRegistration>> RegisterDevice(VpnOperationId operation,
                                                                std::string public_key,
                                                                platform::SecretBytes token);
  // Read once per run, then reused.
  QCoro::Task<std::string> DeviceName();
  QCoro::Task<bool> SaveDeviceBinding(std::string device_id, VpnOperationId operation,
                                      VpnProtocol protocol);
  QCoro::Task<bool> ReleaseOpenVpnProfileForWireGuard(platform::SecretBytes token);
  QCoro::Task<bool> RecreateWireGuardIdentityForRecovery(VpnOperationId operation);
  QCoro::Task<bool> RecoverNativeConnection(VpnProtocol protocol, VpnOperationId operation);
  void RecordNativeConnectionFailure(VpnOperationId operation, std::string code);
  QCoro::Task<> RetryAfterIdentityResetBody(VpnOperationId operation);
  // The refusal is taken by value: its copy lives in the frame across the handlers' waits.
  QCoro::Task<> HandleDeviceEnrollmentError(ApiException error, IdentityWasReset identity_was_reset,
                                            VpnOperationId operation);
  QCoro::Task<> HandleOpenVpnError(ApiException error, VpnOperationId operation,
                                   IdentityWasReset identity_was_reset = IdentityWasReset::kNo);
  void RefreshAfterCapacityRejection(const DeviceEnrollmentIssue& issue,
                                     std::optional<std::string> location_id);
  // The least of the device binding the road needs.
  void SetCurrentDeviceId(std::optional<std::string> device_id);
  QCoro::Task<> ForgetCurrentDeviceBinding();
  // A session's end forgets the binding in memory only: this computer's identity and the service's
  // record of it outlive the session. A sign-in that got its account's list takes the saved
  // binding back when the list holds its device, and erases it otherwise.
  QCoro::Task<> TakeBackSavedDeviceBinding();
  void InvalidateDeviceSnapshots() { ++device_snapshot_generation_; }

  // Taking tunnels down and keeping a protection (tunnel_disconnect.cc, retained_protection.cc).
  QCoro::Task<> DisconnectBranch(VpnOperationId operation);
  QCoro::Task<> DisconnectActiveTunnel();
  QCoro::Task<> DisconnectProtocol(VpnProtocol protocol);
  QCoro::Task<bool> RecoverNativeDisconnection(VpnProtocol protocol);
  QCoro::Task<bool> RestoreRetainedNetworkProtection(RetainedProtectionScope scope);

  // The install of a prepared update (update_install.cc).
  QCoro::Task<> PreinstallHook();
  // The hook's command body: every tunnel down and confirmed so, else the reconciliation and the
  // failure "update_vpn_cleanup_failed".
  QCoro::Task<> PreinstallDisconnect(VpnOperationId operation);

  // Steps the connection road calls that other roads build (subscription, migration, OpenVPN,
  // diagnostics).
  QCoro::Task<bool> CheckSubscriptionBeforeConnection(platform::SecretBytes token,
                                                      VpnOperationId operation);
  QCoro::Task<> FinishAbandonedSubscriptionPreflight(VpnOperationId operation);
  QCoro::Task<bool> EnsureSelectedLocationMatchesDevice(VpnOperationId operation);
  QCoro::Task<> EnrollAndConnectOpenVpn(
      platform::SecretBytes token, VpnOperationId operation,
      IdentityWasReset identity_was_reset = IdentityWasReset::kNo);
  void SetSubscriptionRequiredIssue();
  void FinishDiagnosticOperation(VpnOperationId operation);
  // Diagnostics (controller_diagnostics.cc): made in the constructor, stopped in the destructor.
  void StartDiagnostics(ChannelClient& channels);
  // A failure of the core for the report queue, then for the failure sink when one is set.
  void ReportDiagnosticFailure(const std::string& code, const std::string& operation,
                               const std::string& stage, std::optional<int64_t> http_status);
  void OnDiagnosticTraceEvent(std::string_view area, std::string_view event,
                              std::optional<std::string_view> code);
  // Location migration: forgets the migration in memory (the resume marker stays), and stops
  // its polls.
  void ClearLocationMigrationState();
  void CancelLocationMigrationPolling();
  bool ProfileLoaded() const { return profile_.has_value(); }

  // OpenVPN enrollment (openvpn_enrollment.cc): private steps and state.
  // The account's device for this computer, and the address families its profile asks for (only
  // for a device registered dual stack just now).
  struct LogicalDevice {
    std::string device_id;
    std::optional<std::vector<IpFamily>> ip_families;
  };
  QCoro::Task<std::optional<LogicalDevice>> EnsureLogicalDevice(platform::SecretBytes token,
                                                                VpnOperationId operation);
  QCoro::Task<std::optional<OpenVpnActivation>> CreateReadyOpenVpnProfile(
      std::string csr, std::string device_id, std::optional<std::vector<IpFamily>> ip_families,
      VpnOperationId operation, platform::SecretBytes token);
  QCoro::Task<std::optional<OpenVpnActivation>> CreateOpenVpnProfileWithPendingRetries(
      std::string csr, std::string device_id, VpnOperationId operation, platform::SecretBytes token,
      std::optional<std::vector<IpFamily>> ip_families);
  QCoro::Task<> RenewOpenVpnProfileBody(VpnOperationId operation);

  // Devices and subscription (devices.cc, subscription_check.cc): private steps and state.
  // The revocation that runs: its end, and its result once it ended.
  struct RunningRevocation {
    Completion done;
    std::shared_ptr<std::optional<DeviceRevocationResult>> result;
  };
  // True while `epoch` is the session and `user_id` its user.
  bool IsSameSession(int64_t epoch, const std::optional<std::string>& user_id) const;
  std::optional<std::string> SignedInUserId() const;
  QCoro::Task<std::optional<platform::SecretBytes>> ReadTokenOrNone();
  QCoro::Task<DeviceRevocationResult> RevokeDeviceBody(VpnDevice device);
  QCoro::Task<> DeleteMigrationResumeMarker();
  // Takes the running command's completion, ends every operation with `status` forced, and
  // returns the completion so the caller can wait for the old body to wind down.
  std::optional<Completion> InvalidateConnectionOperation(VpnStatus status);
  QCoro::Task<> RefreshSubscriptionBody(int64_t epoch, std::optional<std::string> user_id,
                                        int64_t generation, Completion done);
  bool SubscriptionApiBlocked() const;
  std::string SubscriptionApiBlockedMessage() const;
  void ClearSubscriptionState();
  void ClearResolvedSubscriptionIssue(const Subscription& subscription);

  DeviceListModel device_list_;
  int64_t devices_generation_ = 0;
  bool is_loading_devices_ = false;
  std::optional<std::string> device_message_;
  std::optional<RunningRevocation> running_revocation_;
  std::optional<Subscription> subscription_;
  bool is_loading_subscription_ = false;
  std::optional<std::string> subscription_message_;
  std::optional<Completion> running_subscription_;
  int64_t subscription_generation_ = 0;

  // Saved session (session/saved_session*.cc): private steps and state.
  void ScheduleSavedSessionVerificationRetry();
  void CancelSavedSessionVerificationRetry();
  QCoro::Task<> ExpireLocalSession();
  // Whether a recovery may connect at its end (the deferred start-up's retries may not).
  enum class RecoveryAutoConnect { kAllowed, kSkipped };
  // The stored token, or none (also when the read failed or the session changed meanwhile).
  QCoro::Task<std::optional<platform::SecretBytes>> ReadSavedSessionToken();
  // Proves `token` with the account service and sets the profile, while epoch
  // `expected_session_epoch` (by default the current one) is still the session.
  QCoro::Task<> LoadProfile(std::optional<platform::SecretBytes> token,
                            std::optional<int64_t> expected_session_epoch = std::nullopt);
  QCoro::Task<> RecoverSavedSession(
      RecoveryAutoConnect auto_connect = RecoveryAutoConnect::kAllowed);
  QCoro::Task<> RecoverSavedSessionBody(RecoveryAutoConnect auto_connect, int64_t epoch);
  bool SavedSessionRecoveryAllowed() const;
  QCoro::Task<> ClearRejectedSavedSessionToken(int64_t epoch);
  // A user id other than the current one (none included) drops the subscription first.
  void SetProfile(std::optional<UserProfile> profile);
  void OnSavedSessionRetryTimer(int64_t epoch);
  QCoro::Task<> RunSavedSessionRetry(int64_t epoch);
  // The stored selected location id; a failed read is none.
  QCoro::Task<std::optional<std::string>> ReadSelectedLocationOrNone();
  // Ends the local session after the service refused the token elsewhere.
  QCoro::Task<> ExpireLocalSessionBody(int64_t epoch);
  QCoro::Task<> ObserveConnectionAfterSessionExpiry(Completion command, int64_t epoch);
  // The save of a sign-in's new token, kept as the pending one while it runs; its failure
  // reaches the caller.
  QCoro::Task<> SaveTokenAsPending(platform::SecretBytes token);
  // Ends once no token save is pending; the save's failure is ignored.
  QCoro::Task<> WaitForPendingTokenSave();
  std::optional<std::string> saved_session_message_;
  bool saved_session_recovery_running_ = false;
  std::optional<TimerId> session_retry_timer_;
  size_t session_retry_index_ = 0;
  bool local_session_clearing_ = false;
  // The running token save, and the number of the last one started.
  std::optional<Completion> pending_token_save_;
  int64_t token_save_serial_ = 0;

  // Sign-in and sign-out (session/sign_in*.cc, session/sign_out.cc): private steps and state.
  // Set for the whole common sign-in sequence; the saved session's recovery waits for it.
  bool sign_in_busy_ = false;
  using SignInExchange = std::function<QCoro::Task<AuthSession>()>;
  // The sequence both sign-ins share once `exchange` has given a session.
  QCoro::Task<bool> PerformSignIn(SignInExchange exchange, SignInRoute route);
  // The browser's part: listener, launch, callback and code exchange, within 600 s and `cancel`.
  QCoro::Task<AuthSession> AuthenticateWithBrowser(CancelSignal cancel);
  // `task` raced against `cancel` and what is left of the browser's 600 s from `started_ms`.
  template <typename T>
  QCoro::Task<T> WithinBrowserBudget(QCoro::Task<T> task, CancelSignal cancel, int64_t started_ms);
  // The launcher on `uri` within 10 s; any failure but a BrowserAuthException is a failed launch.
  QCoro::Task<> LaunchBrowser(platform::SecretBytes uri, CancelSignal cancel, int64_t started_ms);
  // The protocol that must go down before the account can change, or none.
  QCoro::Task<std::optional<VpnProtocol>> ProtocolRequiringDisconnect();
  QCoro::Task<> SignOutTunnel();
  // Whether the refresh got the list for the session it began in (a failed, skipped or overtaken
  // one did not).
  QCoro::Task<bool> RefreshDeviceList();
  int64_t sign_in_attempt_ = 0;
  BrowserSignInStatus browser_status_ = BrowserSignInStatus::kIdle;
  struct BrowserSignIn {
    CancelSignal cancel;
    uint64_t id = 0;
  };
  std::optional<BrowserSignIn> browser_sign_in_;
  uint64_t browser_sign_in_ids_ = 0;
  std::unique_ptr<BrowserAuthAttempt> browser_attempt_;
  std::optional<platform::SecretBytes> browser_authorization_uri_;
  std::string browser_trace_stage_ = "browser_auth_listener";
  std::optional<std::string> browser_sign_in_message_;
  std::string browser_sign_in_page_;

  // Locations (locations/*.cc): private steps and state.
  // Whether the location offers a protocol the preference allows (quick connect's pick).
  bool LocationSupportsPreference(const Location& location) const;
  // How the location stands under the preference, with OpenVPN's availability as last read.
  LocationFit FitOf(const Location& location) const;
  OpenVpnAvailability openvpn_availability() const {
    return openvpn_available_ ? OpenVpnAvailability::kAvailable : OpenVpnAvailability::kUnavailable;
  }
  // The protocol `location` is reached with under the preference, or none.
  std::optional<VpnProtocol> ProtocolForLocation(const Location& location) const;
  // Saves `location` as the selected one behind the other preference saves; when `operation` is
  // still the running command's, it becomes the command location too. False when the save failed.
  QCoro::Task<bool> SelectLocation(Location location, VpnOperationId operation);
  // Puts the id first in the recent list (at most five) and saves it in the background.
  void RecordRecentLocation(const std::string& location_id);
  // Replaces the catalogue with a fresh answer and settles the selection on the wanted id.
  void ApplyLocationCatalogue(std::vector<Location> catalogue,
                              std::optional<std::string> preferred_location_id);
  // Sorts the catalogue again for the page: after the catalogue, favourites or recents changed.
  void ReorderLocations();
  int64_t locations_generation_ = 0;
  std::vector<Location> ordered_locations_;
  LocationListModel ordered_location_model_;

  // Location migration (location_migration.cc, migration_poll.cc): private steps and state.
  // Whether a migration failure leaves the migration and its resume marker for a later poll.
  enum class ResumeMarker { kDrop, kKeep };
  QCoro::Task<> ConfirmPreparedLocationChangeBody(VpnOperationId operation);
  // Whether the tunnel of `protocol` is down (the kill switch's protection kept when on).
  QCoro::Task<bool> SuspendForLocationChange(VpnProtocol protocol, VpnOperationId operation);
  QCoro::Task<> StartPreparedLocationMigration(VpnOperationId operation,
                                               std::optional<VpnProtocol> suspended_protocol,
                                               std::optional<VpnProtocol> destination_protocol);
  QCoro::Task<> AcceptLocationMigration(LocationMigration migration,
                                        std::optional<VpnOperationId> operation);
  QCoro::Task<> FinishLocationMigration(LocationMigration migration,
                                        std::optional<VpnOperationId> operation);
  QCoro::Task<> FinishLocationMigrationInCommand(LocationMigration migration,
                                                 VpnOperationId operation);
  QCoro::Task<> HandleLocationMigrationError(ApiException error,
                                             ResumeMarker marker = ResumeMarker::kDrop);
  QCoro::Task<> ReconcileMissingLocationMigration();
  QCoro::Task<> ResumeStoredLocationMigration(
      std::optional<VpnOperationId> operation = std::nullopt);
  void ScheduleLocationMigrationPoll(int64_t seconds);
  QCoro::Task<> PollLocationMigration();
  // The catalogue entry with `id`, or none.
  std::optional<Location> CatalogueLocation(const std::string& id) const;
  // The marker kept for this user and this computer's device, or none (a failed read too).
  QCoro::Task<std::optional<StoredLocationMigration>> ReadOwnMigrationMarker();
  // Resumes the marker's migration within the connection `operation`.
  QCoro::Task<> TakeOverForMarker(const StoredLocationMigration& marker, const Location& wanted,
                                  VpnOperationId operation);
  std::optional<LocationMigration> location_migration_;
  std::optional<Location> migration_target_;
  std::optional<std::string> migration_progress_;
  std::optional<std::string> migration_message_;
  bool is_polling_migration_ = false;
  int64_t migration_poll_generation_ = 0;
  std::optional<TimerId> migration_poll_timer_;
  // Monotonic milliseconds when the migration was started or resumed here.
  std::optional<int64_t> migration_stopwatch_started_ms_;

  // Automatic reconnect and tunnel health (reconnect/*.cc): private steps and state.
  // Re-arms a protocol start-up found blocked: a reconnect command with its body.
  QCoro::Task<> RunStartupReconnectCommand(VpnProtocol protocol);
  // The 4 s health timer, started once at the end of start-up.
  void StartHealthTimer();
  // Cancels the timer, forgets the protocol to reconnect, resets the attempts.
  void CancelAutomaticReconnect();
  // The desktop client's "networkAvailable" and "systemResumed".
  QCoro::Task<> OnConnectivityEvent(WindowsConnectivityEvent event);
  // One health probe, run by each tick of the health timer without being waited for.
  QCoro::Task<> CheckTunnelHealth();
  // The probe's question and what its answer changes, for the active protocol `protocol` at
  // connection generation `generation`; a failure is a probe error.
  QCoro::Task<> ProbeTunnel(VpnProtocol protocol, int64_t generation);
  // The second miss in a row: the protection kept or the status disconnected, and told.
  QCoro::Task<> ReportLostTunnel(VpnProtocol protocol, int64_t generation);
  void RecordProbeError(VpnProtocol protocol, int64_t generation);
  // Clears the running flag; a tunnel found down at `generation` gets its reconnect armed.
  void EndHealthProbe(int64_t generation);
  // Arms the reconnect timer: after `delay`, or by default the current attempt's delay.
  void ScheduleAutomaticReconnect(std::optional<std::chrono::milliseconds> delay = std::nullopt);
  // The reconnect timer's action: one attempt as a connection command.
  QCoro::Task<> ReconnectAfterWindowsEvent();
  // The body of a reconnect command for `protocol`; also re-arms a blocked protocol at start-up.
  QCoro::Task<> PerformAutomaticReconnect(VpnOperationId operation, VpnProtocol protocol);
  // What the body tries, up to the tunnel's outcome; returns early once `operation` is stale.
  QCoro::Task<> AttemptAutomaticReconnect(VpnOperationId operation, VpnProtocol protocol);
  // The native side could not reconnect from its cached configuration: true when the full
  // connection road ran, false when a protection that may be in force ended the attempt.
  QCoro::Task<bool> ReconnectWithoutCachedConfiguration(VpnOperationId operation,
                                                        VpnProtocol protocol,
                                                        std::optional<VpnProtocol> owner);
  // The deferred account data once a reconnect brought the tunnel back without a profile.
  QCoro::Task<> LoadAccountAfterReconnect();
  // A reconnect that failed on the way: the state the desktop client holds, and its message.
  QCoro::Task<> SettleFailedAutomaticReconnect(VpnOperationId operation, VpnProtocol protocol);
  // Diagnostics delivery paused while the network was away starts again (diagnostics come later).
  void ResumeDiagnosticsDelivery();
  std::optional<TimerId> reconnect_timer_;
  std::optional<VpnProtocol> reconnect_protocol_;
  int reconnect_attempts_ = 0;
  bool automatic_reconnect_running_ = false;
  std::optional<TimerId> health_timer_;
  bool health_probe_running_ = false;
  int consecutive_misses_ = 0;
  int consecutive_probe_errors_ = 0;
  bool unconfirmed_by_health_check_ = false;

  // Owned services, made in this order.
  TimerService& timers_;
  const Clock& clock_;
  ApiClient api_;
  SecureStore store_;
  WireGuardBridge wireguard_;
  OpenVpnBridge openvpn_;
  WindowBridge window_;
  BrowserAuth browser_auth_;
  BrowserLauncher browser_launcher_;
  // The update check has an account client of its own.
  ApiClient update_api_;
  WindowsUpdateBridge update_bridge_;
  WindowsUpdateController updates_;
  WindowsUpdateView updates_view_;
  // Set once by the diagnostics: the function that stops the live trace observer.
  std::function<void()> stop_trace_observer_;
  // Where the failures reported to the diagnostics are also told, when set once.
  DiagnosticFailureSink emit_diagnostic_failure_;
  // The diagnostics, made after the services they use and gone before them.
  std::unique_ptr<DiagnosticsBridge> diagnostics_bridge_;
  std::unique_ptr<DiagnosticsController> diagnostics_;
  std::unique_ptr<ControllerDiagnosticsHost> diagnostics_host_;
  std::unique_ptr<AppDiagnostics> app_diagnostics_;

  // Preferences and switches.
  AppSection section_ = AppSection::kConnection;
  ThemeMode theme_ = ThemeMode::kLight;
  AppLanguage language_ = AppLanguage::kSystem;
  VpnProtocolPreference protocol_preference_ = VpnProtocolPreference::kWireGuard;
  VpnProtocol connection_protocol_ = VpnProtocol::kWireGuard;
  SecuritySettings security_;
  bool launch_with_windows_ = false;
  bool auto_connect_on_launch_ = false;
  bool windows_notifications_ = true;
  // Unique ids; the favourites' order is the order they were added.
  std::vector<std::string> favorites_;
  std::vector<std::string> recent_locations_;
  int pending_preference_saves_ = 0;
  int pending_security_saves_ = 0;
  // Each save waits for the one before it.
  Completion preference_chain_;
  Completion security_chain_;

  // The VPN's state.
  bool initialized_ = false;
  VpnConnectionStateMachine machine_;
  std::optional<VpnProtocol> active_protocol_;
  std::optional<VpnProtocol> retained_protocol_;
  std::map<VpnProtocol, std::optional<NetworkProtectionStatus>> last_protection_status_;
  std::map<VpnProtocol, std::optional<bool>> last_protection_activity_;
  bool native_protection_seen_active_ = false;
  bool tunnel_state_unconfirmed_ = false;
  bool tunnel_state_load_running_ = false;
  bool openvpn_available_ = false;
  bool runtime_verification_pending_ = false;
  bool runtime_verification_running_ = false;
  std::optional<std::string> runtime_failure_code_;
  std::optional<uint32_t> runtime_windows_error_;
  std::optional<TimerId> runtime_retry_timer_;
  size_t runtime_retry_index_ = 0;
  bool deferred_startup_auto_connect_ = false;
  // UTC microseconds; the Unix epoch at first.
  int64_t ignore_connectivity_until_us_ = 0;
  std::optional<std::string> connected_location_id_;
  std::optional<int64_t> connected_at_us_;
  std::map<VpnProtocol, std::string> last_connected_location_;
  // The connection command: its completion, the location it began with, its diagnostics name.
  std::optional<Completion> running_command_;
  // The operation the running command began with: the runner's end clears only its own command.
  VpnOperationId running_command_operation_ = 0;
  std::optional<Location> command_location_;
  std::string operation_name_ = "connect";
  std::optional<DiagnosticError> last_diagnostic_error_;
  std::optional<NativeFailureRecord> pending_native_failure_;
  bool fallback_eligible_ = false;
  // A network change during a command asks for the account service's addresses to be read again.
  bool bootstrap_refresh_requested_ = false;
  // A registration during a command changed the account's devices at the service (this computer's
  // device added or placed anew): the device list is reloaded once the command ends.
  bool device_list_reload_requested_ = false;
  // The connected duration: a stopwatch (monotonic start) plus whole seconds carried over.
  std::optional<int64_t> connected_stopwatch_started_ms_;
  int64_t connected_offset_s_ = 0;
  std::optional<DeviceEnrollmentIssue> enrollment_issue_;
  std::optional<VpnProtocol> location_change_destination_protocol_;
  int64_t diagnostics_generation_ = 0;

  // Account, locations and devices.
  int64_t session_epoch_ = 0;
  bool signing_out_ = false;
  bool sign_in_prompt_ = false;
  bool saved_session_verification_pending_ = false;
  bool token_store_unreadable_ = false;
  std::optional<UserProfile> profile_;
  bool locations_loading_ = true;
  bool location_catalogue_available_ = true;
  bool device_catalogue_available_ = true;
  std::optional<std::string> current_device_id_;
  // A binding whose save failed, written again at the next chance.
  std::optional<std::string> unsaved_device_binding_;
  std::optional<Location> last_device_location_;
  int64_t device_snapshot_generation_ = 0;
  // The device name, read once per run; while the first read runs, later callers wait for it.
  std::optional<std::string> device_name_;
  std::optional<Completion> device_name_loading_;
  std::vector<Location> locations_;
  std::optional<Location> selected_location_;
  bool selected_location_unavailable_ = false;
  std::optional<std::string> unavailable_location_id_;
  std::vector<VpnDevice> devices_;
  int64_t device_limit_ = 2;
  std::optional<std::string> revoking_device_id_;
  bool revoking_current_device_ = false;

  // Messages the pages show.
  std::optional<std::string> message_;
  std::optional<std::string> security_settings_message_;
  std::optional<std::string> preference_message_;

  // Updates.
  bool update_installing_ = false;
  // The installer or portable update was started; the program should now quit.
  bool update_launched_ = false;
  std::optional<std::string> update_message_;
  std::optional<std::string> last_reported_update_failure_code_;
};

}  // namespace kivovpn::app
