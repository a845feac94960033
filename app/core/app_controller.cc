// The controller's construction, its derived state and the forms its properties take.
#include "app/core/app_controller.h"
#include "app/core/controller_diagnostics_host.h"
#include "app/diagnostics/bridge/diagnostics_bridge.h"
#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/diagnostics/runs/app_diagnostics.h"

#include <utility>

#include "app/runtime/detach.h"
#include "app/runtime/guarded_connect.h"

namespace kivovpn::app {

// Members are built in the header's declaration order, whatever the order written here. updates_
// takes update_api_ and update_bridge_, and updates_view_ takes updates_, so those declarations
// must keep their order. environment.api goes to two account clients and therefore must not be
// moved into the first.
AppController::AppController(AppControllerEnvironment environment, QObject* parent)
    : QObject(parent),
      timers_(environment.timers),
      clock_(environment.clock),
      api_(environment.api, environment.channels, environment.timers, environment.clock),
      store_(environment.channels),
      wireguard_(environment.channels),
      openvpn_(environment.channels),
      window_(environment.channels),
      browser_auth_(environment.timers, environment.clock),
      browser_launcher_(environment.channels),
      update_api_(environment.api, environment.channels, environment.timers, environment.clock),
      update_bridge_(environment.channels),
      updates_(update_api_, update_bridge_, environment.clock, [this] { OnUpdateChanged(); }),
      updates_view_(updates_, this) {
  browser_sign_in_page_ = std::move(environment.browser_sign_in_page);
  StartDiagnostics(environment.channels);
  // Both save chains start as completed results.
  preference_chain_.Complete();
  // Each save waits for the completion before it; a chain left incomplete here would keep its
  // first save waiting forever.
  security_chain_.Complete();
  // The device list follows every change the controller tells, its rows one at a time.
  ConnectGuarded(this, &AppController::changed, this, {.area = "controller"},
                 [this] { device_list_.Show(devices_, current_device_id_); });
  // The update controller's view reads the same state: it tells QML of each change with it.
  connect(this, &AppController::changed, &updates_view_, &WindowsUpdateView::changed);
  // The diagnostic views read the session, the busy state and the sign-out too.
  connect(this, &AppController::changed, this, &AppController::diagnosticsChanged);
}

AppController::~AppController() {
  // The timer service outlives the controller: a retry armed now must not fire into it.
  if (runtime_retry_timer_) timers_.Cancel(*runtime_retry_timer_);
  if (migration_poll_timer_) timers_.Cancel(*migration_poll_timer_);
  if (session_retry_timer_) timers_.Cancel(*session_retry_timer_);
  if (health_timer_) timers_.Cancel(*health_timer_);
  if (reconnect_timer_) timers_.Cancel(*reconnect_timer_);
  // Runs while every member is still alive, since members are destroyed only after this body. The
  // function is empty until the diagnostics set it, and calling an empty one would throw.
  if (stop_trace_observer_) stop_trace_observer_();
}

void AppController::initialize() { Detach("startup", Initialize()); }

void AppController::selectSection(qml::AppSection section) {
  if (std::optional<AppSection> known = qml::FromQml(section)) SelectSection(*known);
}

// Notifies even when `section` is already the one shown, so listeners must accept a signal without
// a real change.
void AppController::SelectSection(AppSection section) {
  section_ = section;
  Notify();
}

// Clearing the flag sends no `changed`.
bool AppController::takeSignInPrompt() { return std::exchange(sign_in_prompt_, false); }

// Null means either that no device id is known or that the loaded list lacks it. The pointer leads
// into devices_, so it must not be kept across a wait or anything else that may replace the list.
const VpnDevice* AppController::CurrentDevice() const {
  if (!current_device_id_) return nullptr;
  for (const VpnDevice& device : devices_) {
    if (device.device_id == *current_device_id_) return &device;
  }
  return nullptr;
}

bool AppController::IsBusy() const {
  // The saves are counted because several can queue: with two pending, the end of the first leaves
  // 1 and the controller stays busy.
  return update_installing_ || runtime_verification_running_ || IsCommandRunning() ||
         revoking_current_device_ || pending_preference_saves_ > 0 || pending_security_saves_ > 0;
}

bool AppController::CanChangeNetworkProtection() const {
  return !RequiresExplicitDisconnect() && !IsBusy();
}

// The status alone does not decide. With the machine disconnected but retained_protocol_ holding
// OpenVPN, this is still true, which also makes CanChangeNetworkProtection false.
bool AppController::RequiresExplicitDisconnect() const {
  const VpnStatus status = machine_.status();
  return status == VpnStatus::kConnected || status == VpnStatus::kBlocked ||
         retained_protocol_.has_value() || tunnel_state_unconfirmed_;
}

bool AppController::RuntimeOwnedByAnotherUser() const {
  for (const auto& [protocol, status] : last_protection_status_) {
    // Works on the last recorded statuses and asks the native side nothing. An entry without a
    // status counts as not owned by another user, and so does an empty map.
    if (status && status->owned_by_another_user) return true;
  }
  return false;
}

// Stricter than not being busy: a running health probe or an unblocked location migration also
// refuses the install. A connected tunnel does not, because the install takes it down itself. An
// install already running is covered by IsBusy.
bool AppController::CanInstallUpdate() const {
  return initialized_ && !signing_out_ && !IsBusy() && !health_probe_running_ &&
         !LocationMigrationActive() && !RuntimeOwnedByAnotherUser();
}

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// None becomes a null QString, which QML reads as empty text, so a page cannot tell a missing
// message from an empty one.
QString OptionalText(const std::optional<std::string>& text) {
  return text ? FromUtf8(*text) : QString();
}

}  // namespace

QString AppController::languageStorageValue() const { return FromUtf8(StorageValue(language_)); }
// Every value other than kOpenVpn gives "wireguard", so a protocol added to the enumeration needs
// its own case here.
QString AppController::connectionProtocolName() const {
  return connection_protocol_ == VpnProtocol::kOpenVpn ? QStringLiteral("openvpn")
                                                       : QStringLiteral("wireguard");
}
QString AppController::messageText() const { return OptionalText(message_); }
QString AppController::securitySettingsMessageText() const {
  return OptionalText(security_settings_message_);
}
QString AppController::preferenceMessageText() const { return OptionalText(preference_message_); }
QString AppController::updateMessageText() const { return OptionalText(update_message_); }
QString AppController::savedSessionMessageText() const {
  return OptionalText(saved_session_message_);
}

}  // namespace kivovpn::app
