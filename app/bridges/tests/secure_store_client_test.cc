// The settings store against the desktop client's real secure store channel over a real store in
// a private root: every key written and read back with the bytes the store holds, the older forms
// upgraded in the store, the migration marker byte for byte, and what the channel refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridges/secure_store.h"
#include "app/bridges/tests/bridge_outcome.h"
#include "app/model/location_migration_marker.h"
#include "windows/runner/client/secure_store/secure_store_channel.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::Outcome;

constexpr char kMarker[] =
    R"({"version":1,"migration":{"id":"mig-1","device":"dev-2","target":"fr-par","user":"user-3"}})";
constexpr char kNoMarker[] = R"({"version":1,"migration":null})";
constexpr const char* kLegacyMigrationKeys[] = {
    "location_migration_id", "location_migration_device_id",
    "location_migration_target_location_id", "location_migration_user_id"};

class SecureStoreClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireCoreApplication();
    ASSERT_TRUE(root_.MakeUserHome(platform::CallerToken::OfProcess().uid()));
    client::RegisterSecureStoreChannel(pair_.host(), native_);
  }

  // What the store holds under `key`, read past the channel; none when nothing is stored.
  std::optional<std::string> Stored(std::string_view key) const {
    platform::SecretBytes value;
    const auto status = native_->Read(key, &value);
    EXPECT_TRUE(status == secure_store::SecureStoreReadStatus::kSuccess ||
                status == secure_store::SecureStoreReadStatus::kAbsent)
        << key;
    if (status != secure_store::SecureStoreReadStatus::kSuccess) return std::nullopt;
    return std::string(value.begin(), value.end());
  }
  void Store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(native_->Write(
        key, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size())));
  }
  // An entry whose sealed bytes were changed: reading it fails.
  void Damage(std::string_view key) {
    const std::filesystem::path path = native_->SecureStoreEntryPath(key);
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 8u);
    bytes[bytes.size() - 5] ^= 0x40;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  platform::TempRoot root_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  // Replace and remove steps fail with these codes, in turn, while any are left.
  std::vector<uint32_t> faults_;
  std::shared_ptr<secure_store::SecureStore> native_ = std::make_shared<secure_store::SecureStore>(
      root_.paths(), clock_, sleeper_,
      platform::FileReplace([this](platform::FileOperation, const std::filesystem::path&) {
        if (faults_.empty()) return platform::kErrorSuccess;
        const uint32_t code = faults_.front();
        faults_.erase(faults_.begin());
        return code;
      }));
  engine::MessengerPair pair_;
  ChannelClient client_{pair_.app()};
  SecureStore store_{client_};
};

TEST_F(SecureStoreClientTest, EveryKeyIsWrittenAndReadBackInItsOwnForm) {
  using Ids = std::vector<std::string>;
  struct Case {
    std::string key;
    std::function<QCoro::Task<>()> save;
    std::string stored;  // what the store then holds
    std::function<std::string()> read;
    std::string read_back;
  };
  const auto token = [this]() -> std::string {
    const std::optional<platform::SecretBytes> value = testing::RunTask(store_.Token());
    return value ? std::string(value->begin(), value->end()) : "(none)";
  };
  const auto text = [](std::optional<std::string> value) { return value.value_or("(none)"); };
  const std::string token_text = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ1c2VyLTMifQ.c2lnbmF0dXJl";
  const std::vector<Case> cases = {
      {"access_token",
       [&] { return store_.SaveToken(platform::SecretBytes(token_text.begin(), token_text.end())); },
       token_text, token, token_text},
      {"selected_location", [&] { return store_.SaveSelectedLocation("fr-par"); }, "fr-par",
       [&] { return text(testing::RunTask(store_.SelectedLocation())); }, "fr-par"},
      {"current_device_id", [&] { return store_.SaveCurrentDeviceId("dev-9"); }, "dev-9",
       [&] { return text(testing::RunTask(store_.CurrentDeviceId())); }, "dev-9"},
      {"theme_mode", [&] { return store_.SaveThemeMode(ThemeMode::kDark); }, "dark",
       [&] { return std::string(ThemeModeName(testing::RunTask(store_.ThemeMode()))); }, "dark"},
      {"theme_mode", [&] { return store_.SaveThemeMode(ThemeMode::kSystem); }, "system",
       [&] { return std::string(ThemeModeName(testing::RunTask(store_.ThemeMode()))); }, "system"},
      {"vpn_protocol", [&] { return store_.SaveVpnProtocol(VpnProtocolPreference::kAutomatic); }, "auto",
       [&] { return std::string(VpnProtocolStorageValue(testing::RunTask(store_.VpnProtocol()))); }, "auto"},
      {"vpn_protocol", [&] { return store_.SaveVpnProtocol(VpnProtocolPreference::kOpenVpn); }, "openvpn",
       [&] { return std::string(VpnProtocolStorageValue(testing::RunTask(store_.VpnProtocol()))); }, "openvpn"},
      {"app_language", [&] { return store_.SaveAppLanguage(AppLanguage::kBrazilianPortuguese); }, "pt_BR",
       [&] { return std::string(StorageValue(testing::RunTask(store_.AppLanguage()))); }, "pt_BR"},
      {"auto_connect_on_launch", [&] { return store_.SaveAutoConnectOnLaunch(true); }, "true",
       [&] { return testing::Describe(testing::RunTask(store_.AutoConnectOnLaunch())); }, "true"},
      {"windows_notifications", [&] { return store_.SaveWindowsNotifications(false); }, "false",
       [&] { return testing::Describe(testing::RunTask(store_.WindowsNotifications())); }, "false"},
      {"security_settings",
       [&] { return store_.SaveSecuritySettings(SecuritySettings{true, false, true, false}); },
       "v3|1|0|1|0",
       [&] { return testing::RunTask(store_.SecuritySettings()).ToStorageValue(); }, "v3|1|0|1|0"},
      {"favorite_locations", [&] { return store_.SaveFavoriteLocationIds(Ids{"a", "", "b", "a"}); },
       "a\nb", [&] { return testing::Describe(testing::RunTask(store_.FavoriteLocationIds())); },
       "[a,b]"},
      {"recent_locations", [&] { return store_.SaveRecentLocationIds(Ids{"c", "x\ny", "d", "c"}); },
       "c\nd", [&] { return testing::Describe(testing::RunTask(store_.RecentLocationIds())); },
       "[c,d]"},
      {"location_migration_state",
       [&] {
         return store_.SaveLocationMigration(StoredLocationMigration{"mig-1", "dev-2", "fr-par", "user-3"});
       },
       kMarker,
       [&] {
         const auto migration = testing::RunTask(store_.LocationMigration());
         return migration ? migration->id + " " + migration->device + " " + migration->target + " " +
                                migration->user
                          : "(none)";
       },
       "mig-1 dev-2 fr-par user-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.stored);
    testing::RunTask(c.save());
    EXPECT_EQ(Stored(c.key), c.stored);
    EXPECT_EQ(c.read(), c.read_back);
  }

  testing::RunTask(store_.ClearToken());
  testing::RunTask(store_.ClearCurrentDeviceId());
  EXPECT_EQ(Stored("access_token"), std::nullopt);
  EXPECT_EQ(Stored("current_device_id"), std::nullopt);
  EXPECT_EQ(token(), "(none)");
  EXPECT_EQ(testing::RunTask(store_.CurrentDeviceId()), std::nullopt);
}

TEST_F(SecureStoreClientTest, StoredTextsAreReadLeniently) {
  struct Case {
    std::string key;
    std::optional<std::string> stored;  // none: nothing stored
    std::function<std::string()> read;
    std::string expected;
  };
  const auto theme = [&] { return std::string(ThemeModeName(testing::RunTask(store_.ThemeMode()))); };
  const auto protocol = [&] {
    return std::string(VpnProtocolStorageValue(testing::RunTask(store_.VpnProtocol())));
  };
  const auto language = [&] { return std::string(StorageValue(testing::RunTask(store_.AppLanguage()))); };
  const auto on = [](bool value) { return testing::Describe(value); };
  const std::vector<Case> cases = {
      {"theme_mode", std::nullopt, theme, "light"},
      {"theme_mode", "Dark", theme, "light"},
      {"vpn_protocol", std::nullopt, protocol, "wireguard"},
      {"vpn_protocol", "OpenVPN", protocol, "wireguard"},
      {"app_language", std::nullopt, language, "system"},
      {"app_language", "zh-TW", language, "zh_Hant"},
      {"app_language", "xx", language, "system"},
      {"auto_connect_on_launch", std::nullopt, [&] { return on(testing::RunTask(store_.AutoConnectOnLaunch())); }, "false"},
      {"auto_connect_on_launch", "TRUE", [&] { return on(testing::RunTask(store_.AutoConnectOnLaunch())); }, "false"},
      {"windows_notifications", std::nullopt, [&] { return on(testing::RunTask(store_.WindowsNotifications())); }, "true"},
      {"windows_notifications", "0", [&] { return on(testing::RunTask(store_.WindowsNotifications())); }, "true"},
      {"kill_switch", "false", [&] { return on(testing::RunTask(store_.KillSwitch())); }, "false"},
      {"kill_switch", "0", [&] { return on(testing::RunTask(store_.KillSwitch())); }, "true"},
      {"dns_protection", std::nullopt, [&] { return on(testing::RunTask(store_.DnsProtection())); }, "true"},
      {"automatic_reconnect", "false", [&] { return on(testing::RunTask(store_.AutomaticReconnect())); }, "false"},
      {"favorite_locations", std::nullopt, [&] { return testing::Describe(testing::RunTask(store_.FavoriteLocationIds())); }, "[]"},
      {"recent_locations", "\nb\na\n\nb", [&] { return testing::Describe(testing::RunTask(store_.RecentLocationIds())); }, "[b,a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.stored.value_or("(none)"));
    if (c.stored) {
      Store(c.key, *c.stored);
    } else {
      ASSERT_TRUE(native_->Delete(c.key));
    }
    EXPECT_EQ(c.read(), c.expected);
  }
}

TEST_F(SecureStoreClientTest, OlderSecurityFormsAreUpgradedInTheStore) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::vector<std::pair<std::string, std::string>> legacy;  // older single switches stored
    std::string expected;                                      // as read, in the current form
    std::optional<std::string> stored_after;
  };
  const std::vector<Case> cases = {
      {"v2", "v2|1|0|0|1|0", {}, "v3|1|0|1|0", "v3|1|0|1|0"},
      {"v1", "v1|0|1|0|1", {}, "v3|0|1|1|1", "v3|0|1|1|1"},
      {"current", "v3|0|0|0|1", {}, "v3|0|0|0|1", "v3|0|0|0|1"},
      {"nothing stored", std::nullopt, {}, "v3|1|1|1|1", "v3|1|1|1|1"},
      {"older switches", std::nullopt, {{"kill_switch", "false"}}, "v3|0|1|1|1", "v3|0|1|1|1"},
      {"older switches, all off",
       std::nullopt,
       {{"kill_switch", "false"}, {"dns_protection", "false"}, {"automatic_reconnect", "false"}},
       "v3|0|0|1|0",
       "v3|0|0|1|0"},
      {"older switches, not exactly false",
       std::nullopt,
       {{"kill_switch", "False"}, {"dns_protection", "0"}, {"automatic_reconnect", ""}},
       "v3|1|1|1|1",
       "v3|1|1|1|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"security_settings", "kill_switch", "dns_protection", "automatic_reconnect"}) {
      ASSERT_TRUE(native_->Delete(key));
    }
    if (c.stored) Store("security_settings", *c.stored);
    for (const auto& [key, value] : c.legacy) Store(key, value);
    EXPECT_EQ(testing::RunTask(store_.SecuritySettings()).ToStorageValue(), c.expected);
    EXPECT_EQ(Stored("security_settings"), c.stored_after);
    // The older switches stay for an older version run again.
    for (const auto& [key, value] : c.legacy) EXPECT_EQ(Stored(key), value);
  }

  // A current form is not written again: the queued failure would have been used.
  Store("security_settings", "v3|1|1|0|1");
  faults_ = {platform::kErrorWriteFault};
  EXPECT_EQ(testing::RunTask(store_.SecuritySettings()), (SecuritySettings{true, true, false, true}));
  EXPECT_EQ(faults_.size(), 1u);
  faults_.clear();

  // An unreadable text fails and stays as it is.
  Store("security_settings", "v3|1|1|true|1");
  EXPECT_EQ(Outcome(store_.SecuritySettings()), "format error: Préférences de sécurité illisibles.");
  EXPECT_EQ(Stored("security_settings"), "v3|1|1|true|1");
}

TEST_F(SecureStoreClientTest, UpgradesAreBestEffort) {
  // The write-back fails: the settings are still read, and the next read upgrades them.
  Store("security_settings", "v2|0|1|1|0|1");
  faults_ = {platform::kErrorWriteFault};
  EXPECT_EQ(testing::RunTask(store_.SecuritySettings()), (SecuritySettings{false, true, false, true}));
  EXPECT_TRUE(faults_.empty());
  EXPECT_EQ(Stored("security_settings"), "v2|0|1|1|0|1");
  EXPECT_EQ(testing::RunTask(store_.SecuritySettings()), (SecuritySettings{false, true, false, true}));
  EXPECT_EQ(Stored("security_settings"), "v3|0|1|0|1");

  // An older switch that cannot be read counts as never written; the defaults' save may fail too.
  ASSERT_TRUE(native_->Delete("security_settings"));
  Store("kill_switch", "false");
  Store("dns_protection", "false");
  Damage("kill_switch");
  EXPECT_EQ(Outcome(store_.KillSwitch()), "channel error storage_decryption_failed: "
                                          "The protected value could not be read; it has been preserved.");
  faults_ = {platform::kErrorWriteFault};
  EXPECT_EQ(testing::RunTask(store_.SecuritySettings()), (SecuritySettings{true, false, true, true}));
  EXPECT_EQ(Stored("security_settings"), std::nullopt);
}

TEST_F(SecureStoreClientTest, TheMigrationMarkerAndItsOlderFields) {
  // Nothing stored, then the older fields: all four needed, none empty.
  EXPECT_EQ(testing::RunTask(store_.LocationMigration()), std::nullopt);
  Store("location_migration_id", "mig-0");
  Store("location_migration_device_id", "dev-0");
  Store("location_migration_target_location_id", "de-fra");
  EXPECT_EQ(testing::RunTask(store_.LocationMigration()), std::nullopt);
  Store("location_migration_user_id", "");
  EXPECT_EQ(testing::RunTask(store_.LocationMigration()), std::nullopt);
  Store("location_migration_user_id", "user-0");
  EXPECT_EQ(testing::RunTask(store_.LocationMigration()),
            (StoredLocationMigration{"mig-0", "dev-0", "de-fra", "user-0"}));

  // A stored marker wins over the older fields.
  testing::RunTask(store_.SaveLocationMigration({"mig-1", "dev-2", "fr-par", "user-3"}));
  EXPECT_EQ(Stored("location_migration_state"), kMarker);
  EXPECT_EQ(testing::RunTask(store_.LocationMigration()),
            (StoredLocationMigration{"mig-1", "dev-2", "fr-par", "user-3"}));

  struct Case {
    std::string stored;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"version":2,"migration":null})", "format error: Reprise de changement de serveur invalide."},
      {R"({"version":1,"migration":{"id":"m","device":"d","target":"t"}})",
       "format error: Reprise de changement de serveur incomplète."},
      {kNoMarker, "(none)"},
  };
  for (const Case& c : cases) {
    Store("location_migration_state", c.stored);
    std::string outcome;
    try {
      const auto migration = testing::RunTask(store_.LocationMigration());
      outcome = migration ? migration->id : "(none)";
    } catch (const AppFailure& failure) {
      outcome = testing::DescribeFailure(failure);
    }
    EXPECT_EQ(outcome, c.expected) << c.stored;
  }
  Store("location_migration_state", "{\"version\":1,");
  EXPECT_THROW(testing::RunTask(store_.LocationMigration()), FormatError);

  // Clearing stores the marker without a migration and removes the older fields, each removal's
  // failure ignored: the first field's removal fails here.
  faults_ = {platform::kErrorSuccess, platform::kErrorWriteFault};
  testing::RunTask(store_.ClearLocationMigration());
  EXPECT_EQ(Stored("location_migration_state"), kNoMarker);
  EXPECT_EQ(Stored(kLegacyMigrationKeys[0]), "mig-0");
  for (size_t i = 1; i < std::size(kLegacyMigrationKeys); ++i) {
    EXPECT_EQ(Stored(kLegacyMigrationKeys[i]), std::nullopt) << kLegacyMigrationKeys[i];
  }
  EXPECT_EQ(testing::RunTask(store_.LocationMigration()), std::nullopt);

  // The marker's own write failing reaches the caller, and nothing is removed.
  testing::RunTask(store_.SaveLocationMigration({"mig-4", "dev-4", "it-mil", "user-4"}));
  faults_ = {platform::kErrorWriteFault};
  EXPECT_EQ(Outcome(store_.ClearLocationMigration()), "channel error storage_error: Unable to protect the value.");
  EXPECT_EQ(Stored(kLegacyMigrationKeys[0]), "mig-0");
  EXPECT_NE(Stored("location_migration_state"), kNoMarker);
}

TEST_F(SecureStoreClientTest, TheChannelRefusesOtherKeysAndOversizedValues) {
  // The module cannot name another key; the channel refuses one all the same.
  Store("wireguard_private_key", "private");
  for (const char* method : {"read", "write", "delete"}) {
    try {
      testing::RunTask(client_.Invoke(kSecureStoreChannel, method,
                                      TypedValue(TypedValueMap{{"key", "wireguard_private_key"},
                                                               {"value", "x"}})));
      ADD_FAILURE() << method << " was admitted";
    } catch (const ChannelError& error) {
      EXPECT_EQ(error.code(), "invalid_argument") << method;
      EXPECT_EQ(error.message(), "Invalid secure-store key.");
    }
  }
  EXPECT_EQ(Stored("wireguard_private_key"), "private");

  const std::string largest(secure_store::kMaxValueSize, 'r');
  testing::RunTask(store_.SaveRecentLocationIds({largest}));
  EXPECT_EQ(testing::RunTask(store_.RecentLocationIds()), std::vector<std::string>{largest});
  ASSERT_EQ(largest.size() + 1, 524'289u);
  try {
    testing::RunTask(store_.SaveSelectedLocation(largest + "r"));
    ADD_FAILURE() << "an oversized value was stored";
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "storage_error");
    EXPECT_EQ(error.message(), "Unable to protect the value.");
    EXPECT_EQ(error.details(), TypedValue(TypedValueMap{{"stage", "secure_store_protect"},
                                                        {"win32_error", int64_t{223}},
                                                        {"attempts", int32_t{0}}}));
  }
  EXPECT_EQ(Stored("selected_location"), std::nullopt);
  // A token too large is refused the same way, and its text is in no failure.
  const std::string token(secure_store::kMaxValueSize + 1, 't');
  try {
    testing::RunTask(store_.SaveToken(platform::SecretBytes(token.begin(), token.end())));
    ADD_FAILURE() << "an oversized token was stored";
  } catch (const AppFailure& failure) {
    EXPECT_EQ(failure.message().find("ttt"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivovpn::app
