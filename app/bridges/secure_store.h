// The module's side of the channel "com.kivovpn/windows_secure_store": everything the application
// keeps between runs (session token, preferences, security switches, location lists, device
// binding, the marker of a running location migration), each under its own key and encoding, with
// the older forms earlier versions wrote still read and upgraded. Only the keys named here can be
// reached; the token is held in wiping buffers and never appears in a failure's text.
#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <string>
#include <vector>

#include "app/model/models.h"
#include "app/model/security_settings.h"
#include "app/model/stored_preferences.h"
#include "app/runtime/channel_client.h"
#include "app/texts/app_language.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

inline constexpr char kSecureStoreChannel[] = "com.kivovpn/windows_secure_store";
inline constexpr char kUnreadableSecuritySettings[] = "Préférences de sécurité illisibles.";

// Each call returns once the desktop client answered; its errors (ChannelError) reach the caller
// unless said otherwise.
class SecureStore {
 public:
  explicit SecureStore(ChannelClient& client) : client_(client) {}

  QCoro::Task<std::optional<platform::SecretBytes>> Token() const;
  QCoro::Task<> SaveToken(platform::SecretBytes token) const;
  QCoro::Task<> ClearToken() const;

  QCoro::Task<std::optional<std::string>> SelectedLocation() const;
  QCoro::Task<> SaveSelectedLocation(std::string location_id) const;

  QCoro::Task<std::optional<std::string>> CurrentDeviceId() const;
  QCoro::Task<> SaveCurrentDeviceId(std::string device_id) const;
  QCoro::Task<> ClearCurrentDeviceId() const;

  QCoro::Task<app::ThemeMode> ThemeMode() const;
  QCoro::Task<> SaveThemeMode(app::ThemeMode mode) const;
  QCoro::Task<VpnProtocolPreference> VpnProtocol() const;
  QCoro::Task<> SaveVpnProtocol(VpnProtocolPreference preference) const;
  // Nothing stored follows the system.
  QCoro::Task<app::AppLanguage> AppLanguage() const;
  QCoro::Task<> SaveAppLanguage(app::AppLanguage language) const;
  // On only for "true".
  QCoro::Task<bool> AutoConnectOnLaunch() const;
  QCoro::Task<> SaveAutoConnectOnLaunch(bool on) const;
  // Off only for "false".
  QCoro::Task<bool> WindowsNotifications() const;
  QCoro::Task<> SaveWindowsNotifications(bool on) const;

  // The switches older versions kept one by one: on unless stored as "false". Never written.
  QCoro::Task<bool> KillSwitch() const;
  QCoro::Task<bool> DnsProtection() const;
  QCoro::Task<bool> AutomaticReconnect() const;

  // An older form is written back as the current one, and with nothing stored the settings are
  // built from the older single switches and saved; both writes are best effort (tried again at
  // the next read). Stored but unreadable: FormatError (kUnreadableSecuritySettings).
  QCoro::Task<app::SecuritySettings> SecuritySettings() const;
  QCoro::Task<> SaveSecuritySettings(app::SecuritySettings settings) const;

  QCoro::Task<std::vector<std::string>> FavoriteLocationIds() const;
  QCoro::Task<> SaveFavoriteLocationIds(std::vector<std::string> ids) const;
  QCoro::Task<std::vector<std::string>> RecentLocationIds() const;
  QCoro::Task<> SaveRecentLocationIds(std::vector<std::string> ids) const;

  // None when no migration is running. With no marker stored, the four fields older versions
  // kept are read instead. A marker that cannot be read fails with FormatError.
  QCoro::Task<std::optional<StoredLocationMigration>> LocationMigration() const;
  QCoro::Task<> SaveLocationMigration(StoredLocationMigration migration) const;
  // Stores the marker saying none runs (its failure reaches the caller), then removes the older
  // fields, each removal's failure ignored.
  QCoro::Task<> ClearLocationMigration() const;

 private:
  // The keys the module uses; the channel admits one more, which the module never touches.
  enum class Key {
    kAccessToken,
    kSelectedLocation,
    kCurrentDeviceId,
    kThemeMode,
    kVpnProtocol,
    kAppLanguage,
    kSecuritySettings,
    kAutoConnectOnLaunch,
    kWindowsNotifications,
    kFavoriteLocations,
    kRecentLocations,
    kLocationMigrationState,
    kKillSwitch,
    kDnsProtection,
    kAutomaticReconnect,
    kLocationMigrationId,
    kLocationMigrationDeviceId,
    kLocationMigrationTargetLocationId,
    kLocationMigrationUserId,
  };
  // In the record's order: id, device, target location, user.
  static constexpr Key kLegacyMigrationKeys[] = {
      Key::kLocationMigrationId, Key::kLocationMigrationDeviceId,
      Key::kLocationMigrationTargetLocationId, Key::kLocationMigrationUserId};
  static std::string KeyName(Key key);

  // The raw answer: a text, or null when nothing is stored.
  QCoro::Task<codec::TypedValue> ReadValue(Key key) const;
  QCoro::Task<std::optional<std::string>> Read(Key key) const;
  // `value` is a typed value so that a secret's copy is wiped with it.
  QCoro::Task<> Write(Key key, codec::TypedValue value) const;
  QCoro::Task<> Delete(Key key) const;
  QCoro::Task<bool> LegacySwitch(Key key) const;

  ChannelClient& client_;
};

}  // namespace kivovpn::app
