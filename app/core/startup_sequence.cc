// The start-up sequence: the stored preferences, the native side's switches and listener, the
// saved session, the runtime's state, the first remote data and the automatic connection at
// launch. Also the report of update failures.
#include <exception>
#include <utility>
#include <vector>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {
namespace {

constexpr char kStartupArea[] = "startup";

// A stored text that may be absent, read by a load that may fail: absent either way.
std::optional<std::string> Flatten(std::optional<std::optional<std::string>> value) {
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

QCoro::Task<> AppController::Initialize() {
  const int64_t started = clock_.MonotonicMilliseconds();
  PhaseTrace(kStartupArea, "initialize", "begin");
  std::exception_ptr error;
  try {
    co_await RunStartupSequence();
  } catch (...) {
    error = std::current_exception();
  }
  const int64_t elapsed = clock_.MonotonicMilliseconds() - started;
  if (error) {
    FailureTrace(kStartupArea, "initialize", error, elapsed);
    std::rethrow_exception(error);
  }
  PhaseTrace(kStartupArea, "initialize", "completed", "initialized", elapsed);
}

QCoro::Task<> AppController::RunStartupSequence() {
  // 1-2. Theme and protocol: whatever cannot be read is the default.
  const std::optional<ThemeMode> theme = co_await TracedOptionalLoad<ThemeMode>(
      clock_, [this] { return store_.ThemeMode(); }, "preferences_theme");
  theme_ = theme.value_or(ThemeMode::kLight);
  const std::optional<VpnProtocolPreference> protocol =
      co_await TracedOptionalLoad<VpnProtocolPreference>(
          clock_, [this] { return store_.VpnProtocol(); }, "preferences_protocol");
  protocol_preference_ = protocol.value_or(VpnProtocolPreference::kWireGuard);
  connection_protocol_ = protocol_preference_ == VpnProtocolPreference::kOpenVpn
                             ? VpnProtocol::kOpenVpn
                             : VpnProtocol::kWireGuard;

  // 3. Security switches: unreadable ones never turn a protection off, and the user is told.
  {
    PhaseTrace(kStartupArea, "preferences_security", "begin");
    const int64_t started = clock_.MonotonicMilliseconds();
    std::optional<SecuritySettings> settings;
    std::exception_ptr error;
    try {
      settings.emplace(co_await store_.SecuritySettings());
    } catch (...) {
      error = std::current_exception();
    }
    const int64_t elapsed = clock_.MonotonicMilliseconds() - started;
    if (settings) {
      ApplySecuritySettings(*settings);
      PhaseTrace(kStartupArea, "preferences_security", "completed", std::nullopt, elapsed);
    } else {
      FailureTrace(kStartupArea, "preferences_security", error, elapsed);
      ApplySecuritySettings(SecuritySettings{});
      PhaseTrace(kStartupArea, "preferences_security", "fallback", "secure_defaults");
      security_settings_message_ = kUnreadableSecuritySettingsText;
    }
  }

  // 4-7. The other preferences.
  const std::optional<bool> launch = co_await TracedOptionalLoad<bool>(
      clock_, [this] { return window_.IsLaunchAtStartupEnabled(); }, "windows_startup_preference");
  launch_with_windows_ = launch.value_or(false);
  const std::optional<bool> auto_connect = co_await TracedOptionalLoad<bool>(
      clock_, [this] { return store_.AutoConnectOnLaunch(); }, "preferences_auto_connect");
  auto_connect_on_launch_ = auto_connect.value_or(false);
  const std::optional<bool> notifications = co_await TracedOptionalLoad<bool>(
      clock_, [this] { return store_.WindowsNotifications(); }, "preferences_notifications");
  windows_notifications_ = notifications.value_or(true);
  std::optional<std::vector<std::string>> favorites =
      co_await TracedOptionalLoad<std::vector<std::string>>(
          clock_, [this] { return store_.FavoriteLocationIds(); }, "preferences_favorites");
  favorites_ = std::move(favorites).value_or(std::vector<std::string>{});
  std::optional<std::vector<std::string>> recent =
      co_await TracedOptionalLoad<std::vector<std::string>>(
          clock_, [this] { return store_.RecentLocationIds(); }, "preferences_recent_locations");
  recent_locations_ = std::move(recent).value_or(std::vector<std::string>{});

  // 8-9. The switches every tunnel call carries, and the desktop client's connectivity events.
  PhaseTrace(kStartupArea, "native_preferences", "begin");
  ConfigureNativeNetworkProtection();
  PhaseTrace(kStartupArea, "native_preferences", "completed");
  PhaseTrace(kStartupArea, "connectivity_listener", "begin");
  window_.StartConnectivityListener(
      [this](WindowsConnectivityEvent event) { return OnConnectivityEvent(event); });
  PhaseTrace(kStartupArea, "connectivity_listener", "completed");

  // 10-12. Language, the location to connect to, this computer's device.
  const std::optional<AppLanguage> language = co_await TracedOptionalLoad<AppLanguage>(
      clock_, [this] { return store_.AppLanguage(); }, "preferences_language");
  language_ = language.value_or(AppLanguage::kSystem);
  const std::optional<std::string> selected_location_id =
      Flatten(co_await TracedOptionalLoad<std::optional<std::string>>(
          clock_, [this] { return store_.SelectedLocation(); }, "preferences_selected_location"));
  current_device_id_ = Flatten(co_await TracedOptionalLoad<std::optional<std::string>>(
      clock_, [this] { return store_.CurrentDeviceId(); }, "stored_device_binding"));

  // 13. From here on, a sign-in, sign-out or expiry (a new epoch) makes the rest a no-op.
  const int64_t epoch = session_epoch_;
  std::optional<platform::SecretBytes> token = co_await ReadSavedSessionToken();
  const bool token_read = token.has_value();
  if (IsCurrentSession(epoch) && token_read) saved_session_verification_pending_ = true;
  // Signed out: a binding an earlier session left saved waits for a sign-in whose account lists
  // its device, rather than standing for an account nobody has proven yet.
  if (IsCurrentSession(epoch) && !token_read && !token_store_unreadable_ && current_device_id_) {
    SetCurrentDeviceId(std::nullopt);
  }

  // 14. The runtime's state and OpenVPN's availability, read side by side.
  {
    PhaseTrace(kStartupArea, "runtime_observation", "begin");
    const int64_t started = clock_.MonotonicMilliseconds();
    std::vector<QCoro::Task<>> observations;
    observations.push_back(LoadTunnelState());
    observations.push_back(LoadOpenVpnRuntime());
    co_await WhenAll(std::move(observations));
    // The runtime did not answer at all: connect once it does (a later verification resumes it).
    if (IsCurrentSession(epoch) && auto_connect_on_launch_ && token_read &&
        runtime_verification_pending_ && runtime_failure_code_ == "broker_unavailable") {
      deferred_startup_auto_connect_ = true;
    }
    PhaseTrace(kStartupArea, "runtime_observation", "completed",
               runtime_verification_pending_ ? "verification_pending" : "observed",
               clock_.MonotonicMilliseconds() - started);
  }

  // 15. Protection left in force by an interrupted tunnel: reconnect before anything else.
  if (IsCurrentSession(epoch) && token_read && security_.automatic_reconnect &&
      machine_.status() == VpnStatus::kBlocked && retained_protocol_) {
    const VpnProtocol protocol = *retained_protocol_;
    reconnect_protocol_ = protocol;
    co_await RunStartupReconnectCommand(protocol);
  }

  // 16. The account's remote data, unless the runtime's state leaves the tunnel to settle first.
  if (IsCurrentSession(epoch)) {
    if (machine_.status() == VpnStatus::kBlocked || tunnel_state_unconfirmed_ ||
        runtime_verification_pending_) {
      locations_loading_ = false;
      location_catalogue_available_ = false;
      device_catalogue_available_ = false;
      PhaseTrace(
          kStartupArea, "initial_remote_data", "deferred",
          runtime_verification_pending_ ? "runtime_verification_pending" : "retained_protection");
    } else {
      std::vector<QCoro::Task<>> remote;
      remote.push_back(RefreshLocations(selected_location_id));
      remote.push_back(LoadProfile(std::move(token), epoch));
      co_await WhenAll(std::move(remote));
      if (IsCurrentSession(epoch) && ProfileLoaded()) {
        co_await RefreshDevices();
        if (IsCurrentSession(epoch)) co_await ResumeStoredLocationMigration();
      }
    }
  }

  // The token is not needed past its proof.
  token.reset();

  // 17. Initialized whatever the session became: the schedules check their own conditions.
  initialized_ = true;
  ScheduleRuntimeVerificationRetry();
  ScheduleSavedSessionVerificationRetry();
  StartHealthTimer();
  Notify();
  Detach("update", updates_.CheckForUpdates());

  // 18. The automatic connection at launch.
  if (IsCurrentSession(epoch) && auto_connect_on_launch_ && ProfileLoaded() &&
      machine_.status() == VpnStatus::kDisconnected && !LocationMigrationActive() && !IsBusy()) {
    co_await QuickConnect();
  }
}

bool AppController::IsCurrentSession(int64_t epoch) const {
  return !signing_out_ && session_epoch_ == epoch;
}

void AppController::SetDiagnosticFailureSink(DiagnosticFailureSink sink) {
  if (emit_diagnostic_failure_) throw StateError("The diagnostic failure sink is already set.");
  emit_diagnostic_failure_ = std::move(sink);
}

void AppController::OnUpdateChanged() {
  const std::optional<WindowsUpdateFailure>& failure = updates_.failure();
  if (!failure) {
    last_reported_update_failure_code_.reset();
  } else if (failure->code() != last_reported_update_failure_code_) {
    const std::string code = failure->code();
    last_reported_update_failure_code_ = code;
    TraceFields fields;
    fields.code = code;
    fields.stage = failure->stage();
    fields.windows_error = failure->windows_error();
    if (failure->trust_status()) fields.trust_status = *failure->trust_status();
    fields.http_status = failure->http_status();
    DiagnosticLog::Record(
        "update", updates_.RequiresManualInstallation() ? "manual_installation_required" : "failed",
        fields);
    // The update controller's listener must not throw: a failing report is dropped.
    try {
      ReportDiagnosticFailure(code, "update", "startup", failure->http_status());
    } catch (...) {
      DiagnosticLog::RecordFailure("update", std::current_exception(), "report_failed");
    }
  }
  Notify();
}

}  // namespace kivovpn::app
