// The controller's values as QML reads them: its enumerations with names QML can use (a QML enum
// value starts with a capital), and its records as value types. Each enumeration mirrors the
// core's own in the same order, which qml_types.cc checks at compile time.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "app/account/subscription_models.h"
#include "app/account/windows_update_failure.h"
#include "app/account/windows_update_models.h"
#include "app/core/connection_state_machine.h"
#include "app/core/models.h"
#include "app/core/stored_preferences.h"

namespace kivovpn::app {

enum class AppSection;

namespace qml {
Q_NAMESPACE
// QML reads each value under its enumeration (AppEnums.VpnStatus.Error): several enumerations
// share a value's name, and unscoped the last registered would hide the others.
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

enum class VpnStatus {
  Disconnected,
  Preparing,
  Connecting,
  Connected,
  Disconnecting,
  Blocked,
  Error
};
Q_ENUM_NS(VpnStatus)
enum class VpnProtocol { WireGuard, OpenVpn };
Q_ENUM_NS(VpnProtocol)
enum class BrowserSignInStatus { Idle, OpeningBrowser, WaitingForBrowser, CompletingSignIn };
Q_ENUM_NS(BrowserSignInStatus)
enum class AppSection { Connection, Locations, Devices, Settings, Help };
Q_ENUM_NS(AppSection)
enum class ThemeMode { System, Light, Dark };
Q_ENUM_NS(ThemeMode)
enum class VpnProtocolPreference { Automatic, WireGuard, OpenVpn };
Q_ENUM_NS(VpnProtocolPreference)
enum class SubscriptionStatus { Inactive, Active, PastDue, Expired, Canceled, Withdrawn, Unknown };
Q_ENUM_NS(SubscriptionStatus)
enum class WindowsUpdateStatus {
  Idle,
  Checking,
  Available,
  NoUpdate,
  Downloading,
  Ready,
  Installing,
  Launched,
  Error,
  Unsupported,
  DisabledForTesting
};
Q_ENUM_NS(WindowsUpdateStatus)
enum class WindowsInstallationMode { Installed, Portable, Unavailable };
Q_ENUM_NS(WindowsInstallationMode)
enum class DeviceRevocationResult { Revoked, RevokedWithLocalCleanupWarning, Failed };
Q_ENUM_NS(DeviceRevocationResult)
enum class LocationChangePreparation {
  Unavailable,
  MigrationInProgress,
  AlreadyOnTarget,
  SelectedLocally,
  ConfirmationRequired
};
Q_ENUM_NS(LocationChangePreparation)

// The core's value under its QML name, and back where QML passes one in.
VpnStatus ToQml(app::VpnStatus value);
VpnProtocol ToQml(app::VpnProtocol value);
BrowserSignInStatus ToQml(app::BrowserSignInStatus value);
AppSection ToQml(app::AppSection value);
ThemeMode ToQml(app::ThemeMode value);
VpnProtocolPreference ToQml(app::VpnProtocolPreference value);
SubscriptionStatus ToQml(app::SubscriptionStatus value);
WindowsUpdateStatus ToQml(app::WindowsUpdateStatus value);
WindowsInstallationMode ToQml(app::WindowsInstallationMode value);
DeviceRevocationResult ToQml(app::DeviceRevocationResult value);
LocationChangePreparation ToQml(app::LocationChangePreparation value);
// None for a number outside the enumeration (QML passes plain numbers).
std::optional<app::AppSection> FromQml(AppSection value);
std::optional<app::ThemeMode> FromQml(ThemeMode value);
std::optional<app::VpnProtocolPreference> FromQml(VpnProtocolPreference value);

// The signed-in account.
struct UserProfile {
  Q_GADGET
  Q_PROPERTY(QString userId MEMBER user_id)
  Q_PROPERTY(QString email MEMBER email)
  Q_PROPERTY(QString firstName MEMBER first_name)

 public:
  QString user_id;
  QString email;
  QString first_name;
  bool operator==(const UserProfile&) const = default;
};

// The account's subscription; an absent time is an invalid QDateTime.
struct Subscription {
  Q_GADGET
  Q_PROPERTY(kivovpn::app::qml::SubscriptionStatus status MEMBER status)
  Q_PROPERTY(bool hasAccess MEMBER has_access)
  Q_PROPERTY(QDateTime expiresAt MEMBER expires_at)
  Q_PROPERTY(bool renewsAutomatically MEMBER renews_automatically)
  Q_PROPERTY(bool cancelAtPeriodEnd MEMBER cancel_at_period_end)
  Q_PROPERTY(QDateTime nextChargeAt MEMBER next_charge_at)

 public:
  SubscriptionStatus status = SubscriptionStatus::Unknown;
  bool has_access = false;
  QDateTime expires_at;
  bool renews_automatically = false;
  bool cancel_at_period_end = false;
  QDateTime next_charge_at;
  bool operator==(const Subscription&) const = default;
};

struct Location {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString city MEMBER city)
  Q_PROPERTY(QString countryCode MEMBER country_code)
  Q_PROPERTY(QString displayName MEMBER display_name)
  Q_PROPERTY(QList<kivovpn::app::qml::VpnProtocol> supportedProtocols MEMBER supported_protocols)

 public:
  QString id;
  QString city;
  QString country_code;
  QString display_name;
  QList<VpnProtocol> supported_protocols;
  bool operator==(const Location&) const = default;
};

struct VpnDevice {
  Q_GADGET
  Q_PROPERTY(QString deviceId MEMBER device_id)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(bool hasLocation MEMBER has_location)
  Q_PROPERTY(kivovpn::app::qml::Location location MEMBER location)
  Q_PROPERTY(QDateTime createdAt MEMBER created_at)

 public:
  QString device_id;
  QString name;
  bool has_location = false;
  Location location;
  QDateTime created_at;
  bool operator==(const VpnDevice&) const = default;
};

// The release the update manifest offers; the version as its dotted text.
struct WindowsUpdateRelease {
  Q_GADGET
  Q_PROPERTY(QString version MEMBER version)
  Q_PROPERTY(QString releaseNotes MEMBER release_notes)

 public:
  QString version;
  QString release_notes;
  bool operator==(const WindowsUpdateRelease&) const = default;
};

struct WindowsUpdateEnvironment {
  Q_GADGET
  Q_PROPERTY(QString version MEMBER version)
  Q_PROPERTY(qint64 windowsBuild MEMBER windows_build)
  Q_PROPERTY(QString arch MEMBER arch)
  Q_PROPERTY(kivovpn::app::qml::WindowsInstallationMode installationMode MEMBER installation_mode)

 public:
  QString version;
  qint64 windows_build = 0;
  QString arch;
  WindowsInstallationMode installation_mode = WindowsInstallationMode::Unavailable;
  bool operator==(const WindowsUpdateEnvironment&) const = default;
};

// The last update failure; an absent number is undefined in QML.
struct WindowsUpdateFailure {
  Q_GADGET
  Q_PROPERTY(QString code MEMBER code)
  Q_PROPERTY(QString stage MEMBER stage)
  Q_PROPERTY(QVariant httpStatus MEMBER http_status)
  Q_PROPERTY(QVariant windowsError MEMBER windows_error)
  Q_PROPERTY(QVariant trustStatus MEMBER trust_status)
  Q_PROPERTY(QString tlsReason MEMBER tls_reason)

 public:
  QString code;
  QString stage;
  QVariant http_status;
  QVariant windows_error;
  QVariant trust_status;
  QString tls_reason;
  bool operator==(const WindowsUpdateFailure&) const = default;
};

UserProfile ToQml(const app::UserProfile& profile);
Subscription ToQml(const app::Subscription& subscription);
Location ToQml(const app::Location& location);
VpnDevice ToQml(const app::VpnDevice& device);
WindowsUpdateRelease ToQml(const app::WindowsUpdateRelease& release);
WindowsUpdateEnvironment ToQml(const app::WindowsUpdateEnvironment& environment);
WindowsUpdateFailure ToQml(const app::WindowsUpdateFailure& failure);

}  // namespace qml
}  // namespace kivovpn::app
