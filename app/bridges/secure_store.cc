/*
 * Reads and writes the application's kept values through three channel methods: read, write and
 * delete. Public calls pair a fixed key with an encoder or decoder, and meet in the private read,
 * write and delete helpers, which turn the key into its stored name. Security settings and the
 * location migration also know an older layout spread over several keys, which is consulted when
 * the current key holds nothing. Nothing is cached here, so each read asks the desktop client
 * again.
 */
#include "app/bridges/secure_store.h"

#include "app/bridges/channel_answer.h"
#include "app/model/location_id_list.h"
#include "app/model/location_migration_marker.h"
#include "app/runtime/failure.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {

using codec::TypedValue;
using codec::TypedValueMap;

namespace {

// Makes an owning copy, since the view's text need not outlive the call.
TypedValue Text(std::string_view text) { return TypedValue(std::string(text)); }

// Built outside the coroutines: a braced list inside a co_await expression trips GCC 12.
TypedValue KeyArguments(std::string key) { return TypedValueMap{{"key", std::move(key)}}; }
TypedValue KeyValueArguments(std::string key, TypedValue value) {
  return TypedValueMap{{"key", std::move(key)}, {"value", std::move(value)}};
}

}  // namespace

// These names are the stored form: changing one would leave the values already saved under it
// unfound. The switch has no default, so a compiler can warn when a new key lacks a name; the
// throw is reached for a value outside the enumeration.
std::string SecureStore::KeyName(Key key) {
  switch (key) {
    case Key::kAccessToken:
      return "access_token";
    case Key::kSelectedLocation:
      return "selected_location";
    case Key::kCurrentDeviceId:
      return "current_device_id";
    case Key::kThemeMode:
      return "theme_mode";
    case Key::kVpnProtocol:
      return "vpn_protocol";
    case Key::kAppLanguage:
      return "app_language";
    case Key::kSecuritySettings:
      return "security_settings";
    case Key::kAutoConnectOnLaunch:
      return "auto_connect_on_launch";
    case Key::kWindowsNotifications:
      return "windows_notifications";
    case Key::kFavoriteLocations:
      return "favorite_locations";
    case Key::kRecentLocations:
      return "recent_locations";
    case Key::kLocationMigrationState:
      return "location_migration_state";
    case Key::kKillSwitch:
      return "kill_switch";
    case Key::kDnsProtection:
      return "dns_protection";
    case Key::kAutomaticReconnect:
      return "automatic_reconnect";
    case Key::kLocationMigrationId:
      return "location_migration_id";
    case Key::kLocationMigrationDeviceId:
      return "location_migration_device_id";
    case Key::kLocationMigrationTargetLocationId:
      return "location_migration_target_location_id";
    case Key::kLocationMigrationUserId:
      return "location_migration_user_id";
  }
  throw StateError("Unknown protected store key.");
}

QCoro::Task<TypedValue> SecureStore::ReadValue(Key key) const {
  TypedValue answer = co_await client_.Invoke(kSecureStoreChannel, "read", KeyArguments(KeyName(key)));
  // The type is checked here and not left to the text reader, so that the failure can name the
  // key. The value stays out of the message because it may be the token.
  if (!answer.IsNull() && !answer.IsString()) {
    throw TypeError("Unexpected answer type to read of " + KeyName(key) + ".");
  }
  co_return answer;
}

// The type was checked by ReadValue, so what remains is turning null into none.
QCoro::Task<std::optional<std::string>> SecureStore::Read(Key key) const {
  const TypedValue answer = co_await ReadValue(key);
  co_return OptionalTextAnswer(answer, "read");
}

QCoro::Task<> SecureStore::Write(Key key, TypedValue value) const {
  co_await client_.Invoke(kSecureStoreChannel, "write",
                          KeyValueArguments(KeyName(key), std::move(value)));
}

QCoro::Task<> SecureStore::Delete(Key key) const {
  co_await client_.Invoke(kSecureStoreChannel, "delete", KeyArguments(KeyName(key)));
}

// Goes through ReadValue because Read would put the token into an ordinary string.
QCoro::Task<std::optional<platform::SecretBytes>> SecureStore::Token() const {
  // The answer wipes its copy when it goes.
  const TypedValue answer = co_await ReadValue(Key::kAccessToken);
  const std::string* token = answer.AsString();
  // ReadValue lets texts and null through, so no text here means nothing is stored. A stored empty
  // text gives an empty buffer, not none.
  if (token == nullptr) co_return std::nullopt;
  co_return platform::SecretBytes(token->begin(), token->end());
}

QCoro::Task<> SecureStore::SaveToken(platform::SecretBytes token) const {
  co_await Write(Key::kAccessToken, TypedValue(std::string(token.begin(), token.end())));
}

QCoro::Task<> SecureStore::ClearToken() const { co_await Delete(Key::kAccessToken); }

QCoro::Task<std::optional<std::string>> SecureStore::SelectedLocation() const {
  return Read(Key::kSelectedLocation);
}

// Hands back Write's task without being a coroutine itself. That works because Write takes the key
// and value by value, so they live in its own frame after this function has returned.
QCoro::Task<> SecureStore::SaveSelectedLocation(std::string location_id) const {
  return Write(Key::kSelectedLocation, TypedValue(std::move(location_id)));
}

QCoro::Task<std::optional<std::string>> SecureStore::CurrentDeviceId() const {
  return Read(Key::kCurrentDeviceId);
}

QCoro::Task<> SecureStore::SaveCurrentDeviceId(std::string device_id) const {
  return Write(Key::kCurrentDeviceId, TypedValue(std::move(device_id)));
}

QCoro::Task<> SecureStore::ClearCurrentDeviceId() const { return Delete(Key::kCurrentDeviceId); }

QCoro::Task<app::ThemeMode> SecureStore::ThemeMode() const {
  co_return ThemeModeFromStorage(co_await Read(Key::kThemeMode));
}

// The type needs its namespace here: inside the class the plain name is the member function.
QCoro::Task<> SecureStore::SaveThemeMode(app::ThemeMode mode) const {
  return Write(Key::kThemeMode, Text(ThemeModeName(mode)));
}

QCoro::Task<VpnProtocolPreference> SecureStore::VpnProtocol() const {
  co_return VpnProtocolFromStorage(co_await Read(Key::kVpnProtocol));
}

QCoro::Task<> SecureStore::SaveVpnProtocol(VpnProtocolPreference preference) const {
  return Write(Key::kVpnProtocol, Text(VpnProtocolStorageValue(preference)));
}

QCoro::Task<app::AppLanguage> SecureStore::AppLanguage() const {
  co_return FromStorage(co_await Read(Key::kAppLanguage));
}

QCoro::Task<> SecureStore::SaveAppLanguage(app::AppLanguage language) const {
  return Write(Key::kAppLanguage, Text(StorageValue(language)));
}

QCoro::Task<bool> SecureStore::AutoConnectOnLaunch() const {
  // An empty optional is unequal to any text, so nothing stored gives false, as does any text
  // other than "true".
  co_return co_await Read(Key::kAutoConnectOnLaunch) == "true";
}

QCoro::Task<> SecureStore::SaveAutoConnectOnLaunch(bool on) const {
  return Write(Key::kAutoConnectOnLaunch, Text(SwitchStorageValue(on)));
}

QCoro::Task<bool> SecureStore::WindowsNotifications() const {
  // The same comparison turned round: with nothing stored, the empty optional differs from "false"
  // and the answer is true.
  co_return co_await Read(Key::kWindowsNotifications) != "false";
}

QCoro::Task<> SecureStore::SaveWindowsNotifications(bool on) const {
  return Write(Key::kWindowsNotifications, Text(SwitchStorageValue(on)));
}

QCoro::Task<bool> SecureStore::KillSwitch() const {
  co_return co_await Read(Key::kKillSwitch) != "false";
}

QCoro::Task<bool> SecureStore::DnsProtection() const {
  co_return co_await Read(Key::kDnsProtection) != "false";
}

QCoro::Task<bool> SecureStore::AutomaticReconnect() const {
  co_return co_await Read(Key::kAutomaticReconnect) != "false";
}

// Swallows the failure so that one unreadable switch does not fail the whole set of settings being
// built from the older ones.
QCoro::Task<bool> SecureStore::LegacySwitch(Key key) const {
  try {
    co_return co_await Read(key) != "false";
  } catch (...) {
    // A switch that cannot be read counts as never written: on.
  }
  co_return true;
}

QCoro::Task<app::SecuritySettings> SecureStore::SecuritySettings() const {
  const std::optional<std::string> stored = co_await Read(Key::kSecuritySettings);
  app::SecuritySettings settings;
  bool write_back = false;
  if (stored) {
    const std::optional<app::SecuritySettings> parsed = app::SecuritySettings::TryParse(*stored);
    // Thrown before any write, so the unreadable text stays in the store and is not replaced by
    // defaults.
    if (!parsed) throw FormatError(kUnreadableSecuritySettings);
    settings = *parsed;
    write_back = !IsCurrentSecuritySettingsForm(*stored);
  } else {
    // Read side by side. The older single switches stay where they are: an older version run
    // again still finds them.
    std::vector<QCoro::Task<bool>> reads;
    reads.push_back(LegacySwitch(Key::kKillSwitch));
    reads.push_back(LegacySwitch(Key::kDnsProtection));
    reads.push_back(LegacySwitch(Key::kAutomaticReconnect));
    // The indexes below rely on the results coming in the order the reads were added.
    const std::vector<bool> on = co_await WhenAll(std::move(reads));
    // The third setting has no older switch to read and starts on. With the kill switch stored as
    // "false", the DNS switch unreadable and no reconnect switch stored, the result is false,
    // true, true, true.
    settings = app::SecuritySettings{on[0], on[1], true, on[2]};
    write_back = true;
  }
  // The save is awaited before the settings are returned, but its failure is dropped: the caller
  // asked to read and has a valid result.
  if (write_back) {
    try {
      co_await SaveSecuritySettings(settings);
    } catch (...) {
      // Upgrading is best effort: the next read tries again.
    }
  }
  co_return settings;
}

QCoro::Task<> SecureStore::SaveSecuritySettings(app::SecuritySettings settings) const {
  return Write(Key::kSecuritySettings, TypedValue(settings.ToStorageValue()));
}

QCoro::Task<std::vector<std::string>> SecureStore::FavoriteLocationIds() const {
  co_return DecodeLocationIds(co_await Read(Key::kFavoriteLocations));
}

QCoro::Task<> SecureStore::SaveFavoriteLocationIds(std::vector<std::string> ids) const {
  return Write(Key::kFavoriteLocations, TypedValue(EncodeLocationIds(ids)));
}

QCoro::Task<std::vector<std::string>> SecureStore::RecentLocationIds() const {
  co_return DecodeLocationIds(co_await Read(Key::kRecentLocations));
}

QCoro::Task<> SecureStore::SaveRecentLocationIds(std::vector<std::string> ids) const {
  return Write(Key::kRecentLocations, TypedValue(EncodeLocationIds(ids)));
}

QCoro::Task<std::optional<StoredLocationMigration>> SecureStore::LocationMigration() const {
  const std::optional<std::string> stored = co_await Read(Key::kLocationMigrationState);
  // A stored marker decides alone. Even when it says that no migration runs, the older fields are
  // not looked at, which is what lets clearing tolerate leftovers.
  if (stored) co_return DecodeLocationMigrationMarker(std::string_view(*stored));

  // The fields older versions kept, read side by side: all four or none.
  std::vector<QCoro::Task<std::optional<std::string>>> reads;
  // The order of this key list is the order of the record's fields filled in below; changing one
  // without the other would mix up the identifiers.
  for (const Key key : kLegacyMigrationKeys) reads.push_back(Read(key));
  const std::vector<std::optional<std::string>> fields = co_await WhenAll(std::move(reads));
  for (const std::optional<std::string>& field : fields) {
    // An empty text counts as missing: an id, device and target with an empty user give none.
    if (!field || field->empty()) co_return std::nullopt;
  }
  co_return StoredLocationMigration{*fields[0], *fields[1], *fields[2], *fields[3]};
}

QCoro::Task<> SecureStore::SaveLocationMigration(StoredLocationMigration migration) const {
  // A coroutine, so that a record that cannot be written fails the task, not the call.
  co_await Write(Key::kLocationMigrationState,
                 TypedValue(EncodeLocationMigrationMarker(std::move(migration))));
}

QCoro::Task<> SecureStore::ClearLocationMigration() const {
  // Must come before the removals. If this write fails, the task ends here with the older fields
  // untouched; once it has succeeded, they no longer count.
  co_await Write(Key::kLocationMigrationState,
                 TypedValue(EncodeLocationMigrationMarker(std::nullopt)));
  for (const Key key : kLegacyMigrationKeys) {
    // The try sits inside the loop so that one failed removal does not keep the remaining fields
    // from being removed.
    try {
      co_await Delete(key);
    } catch (...) {
      // The marker already says no migration runs; a leftover field is never read again.
    }
  }
}

}  // namespace kivovpn::app
