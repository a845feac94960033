// The settings operations: the save chains of the preferences and of the security switches, and
// the preferences applied at once and restored when their save fails. None fails its caller: a
// failed save becomes the page's message.
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"

namespace kivovpn::app {

// Saves each setting and keeps the controller's fields in step with what was stored. Theme,
// language and protocol share one chain, the security switches another: a call puts its own
// Completion into the chain, waits for the previous one and releases the next, so saves run one at
// a time in call order and a field changes only after its save. The launch and notification
// switches have no chain; they change first and take the old value back on failure. The pending
// counters rise before the wait, so a queued save counts too.
QCoro::Task<bool> AppController::PersistExperiencePreference(std::function<QCoro::Task<>()> save,
                                                             std::function<void()> apply,
                                                             std::string failure_text) {
  ++pending_preference_saves_;
  Notify();
  // This save waits for the one before it; the next one waits for this.
  const Completion previous = preference_chain_;
  Completion done;
  preference_chain_ = done;
  co_await previous.Wait();

  bool saved = false;
  try {
    co_await save();
    apply();
    preference_message_.reset();
    saved = true;
  } catch (...) {
    preference_message_ = std::move(failure_text);
  }
  Notify();
  done.Complete();

  // The next save counted itself when it was called, so with two queued the counter goes 2, 1, 0
  // and does not touch zero between them.
  --pending_preference_saves_;
  Notify();
  co_return saved;
}

QCoro::Task<> AppController::SetTheme(ThemeMode mode) {
  co_await PersistExperiencePreference([this, mode] { return store_.SaveThemeMode(mode); },
                                       [this, mode] { theme_ = mode; }, kThemeSaveFailedText);
}

QCoro::Task<> AppController::SetLanguage(AppLanguage language) {
  co_await PersistExperiencePreference(
      [this, language] { return store_.SaveAppLanguage(language); },
      [this, language] { language_ = language; }, kLanguageSaveFailedText);
}

QCoro::Task<> AppController::SetProtocolPreference(VpnProtocolPreference preference) {
  // Never while a tunnel or its protection may be up, nor beside any other operation or save.
  if (RequiresExplicitDisconnect() || IsBusy()) {
    message_ = kDisconnectBeforeProtocolChangeText;
    Notify();
    co_return;
  }
  co_await PersistExperiencePreference(
      [this, preference] { return store_.SaveVpnProtocol(preference); },
      [this, preference] {
        protocol_preference_ = preference;
        // Any preference other than OpenVPN connects with WireGuard.
        connection_protocol_ = preference == VpnProtocolPreference::kOpenVpn
                                   ? VpnProtocol::kOpenVpn
                                   : VpnProtocol::kWireGuard;
        message_.reset();
      },
      kProtocolSaveFailedText);
}

QCoro::Task<> AppController::SetKillSwitch(bool on) {
  SecurityChange change;
  change.kill_switch = on;
  change.requires_disconnected_tunnel = true;
  co_await PersistSecuritySettingsChange(change);
}

QCoro::Task<> AppController::SetDnsProtection(bool on) {
  SecurityChange change;
  change.dns_protection = on;
  change.requires_disconnected_tunnel = true;
  co_await PersistSecuritySettingsChange(change);
}

QCoro::Task<> AppController::SetWebRtcProtection(bool on) {
  SecurityChange change;
  change.web_rtc_protection = on;
  change.requires_disconnected_tunnel = true;
  co_await PersistSecuritySettingsChange(change);
}

// Does not ask for a disconnected tunnel: this switch is not among those handed to the tunnel
// runtimes, so it can change while a tunnel is up.
QCoro::Task<> AppController::SetAutomaticReconnect(bool on) {
  SecurityChange change;
  change.automatic_reconnect = on;
  co_await PersistSecuritySettingsChange(change);
}

QCoro::Task<> AppController::PersistSecuritySettingsChange(SecurityChange change) {
  // Dropped without a message, and before the counter or the chain is touched, so there is nothing
  // to undo.
  if (signing_out_ || update_installing_) co_return;
  ++pending_security_saves_;
  const Completion previous = security_chain_;
  Completion done;
  security_chain_ = done;
  Notify();
  co_await RunSecuritySave(change, previous);
  // Releases the next save once this one has ended, whether it wrote, was skipped or failed;
  // RunSecuritySave turns a failed write into a message.
  done.Complete();
}

QCoro::Task<> AppController::RunSecuritySave(SecurityChange change, Completion previous) {
  co_await previous.Wait();
  try {
    // What held when the save was asked for is checked again now that its turn has come.
    const bool allowed =
        !signing_out_ && !update_installing_ &&
        (!change.requires_disconnected_tunnel || CanSaveDisconnectedSecuritySettings());
    if (allowed) {
      // Copied only after the wait, so a change applied by the save before it is included: kill
      // switch on, then DNS protection off, makes the second save write both. A copy taken before
      // the wait would write the old kill switch back.
      SecuritySettings settings = security_;
      // Each test asks whether the field was set, not whether it is true: a switch turned off
      // holds false and is still applied, while an unset one keeps its current value.
      if (change.kill_switch) settings.kill_switch = *change.kill_switch;
      if (change.dns_protection) settings.dns_protection = *change.dns_protection;
      if (change.web_rtc_protection) settings.web_rtc_protection = *change.web_rtc_protection;
      if (change.automatic_reconnect) settings.automatic_reconnect = *change.automatic_reconnect;
      security_settings_message_.reset();
      Notify();
      co_await store_.SaveSecuritySettings(settings);
      // A tunnel begun meanwhile keeps the protections it started with; the stored value counts
      // from the next start.
      if (!change.requires_disconnected_tunnel || CanSaveDisconnectedSecuritySettings()) {
        ApplySecuritySettings(settings);
        ConfigureNativeNetworkProtection();
        if (!settings.automatic_reconnect) CancelAutomaticReconnect();
      }
    }
  } catch (...) {
    security_settings_message_ = kSecuritySaveFailedText;
  }
  --pending_security_saves_;
  Notify();
}

// Checked twice by a save, before the store is written and again before the new values are
// applied, since a tunnel or a sign-out can begin while the store works.
bool AppController::CanSaveDisconnectedSecuritySettings() const {
  return !RequiresExplicitDisconnect() && !update_installing_ && !signing_out_ &&
         !IsCommandRunning() && !revoking_current_device_;
}

void AppController::ApplySecuritySettings(const SecuritySettings& settings) {
  security_ = settings;
}

// Both protocols receive the switches, whichever is selected, because either may carry the next
// tunnel. It reads security_, so it has to follow ApplySecuritySettings.
void AppController::ConfigureNativeNetworkProtection() {
  wireguard_.ConfigureNetworkProtection(security_.kill_switch, security_.dns_protection,
                                        security_.web_rtc_protection);
  openvpn_.ConfigureNetworkProtection(security_.kill_switch, security_.dns_protection,
                                      security_.web_rtc_protection);
}

QCoro::Task<> AppController::SetAutoConnectOnLaunch(bool on) {
  const bool old = std::exchange(auto_connect_on_launch_, on);
  preference_message_.reset();
  Notify();
  try {
    co_await store_.SaveAutoConnectOnLaunch(on);
    // A launch connection put off because the runtime did not answer is dropped too, but only once
    // the choice is stored; a failed save leaves it waiting.
    if (!on) deferred_startup_auto_connect_ = false;
  } catch (...) {
    auto_connect_on_launch_ = old;
    preference_message_ = kAutoConnectSaveFailedText;
    Notify();
  }
}

QCoro::Task<> AppController::SetWindowsNotifications(bool on) {
  const bool old = std::exchange(windows_notifications_, on);
  preference_message_.reset();
  Notify();
  try {
    co_await store_.SaveWindowsNotifications(on);
  } catch (...) {
    windows_notifications_ = old;
    preference_message_ = kNotificationsSaveFailedText;
    Notify();
  }
}

QCoro::Task<> AppController::SetLaunchWithWindows(bool on) {
  const bool old = std::exchange(launch_with_windows_, on);
  preference_message_.reset();
  Notify();
  try {
    // The value lives in the system's start-up entry, not in the store.
    co_await window_.SetLaunchAtStartup(on);
  } catch (...) {
    launch_with_windows_ = old;
    preference_message_ = kLaunchWithWindowsFailedText;
    Notify();
  }
}

}  // namespace kivovpn::app
