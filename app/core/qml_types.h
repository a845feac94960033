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
#include "app/model/connection_state_machine.h"
#include "app/model/models.h"
#include "app/model/stored_preferences.h"

namespace kivovpn::app {

enum class AppSection;
struct DiagnosticCheckView;
struct DiagnosticDeliveryView;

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
// Devices page: the kinds of a refused enrollment, in the order the pages name them (the core's
// own order differs, so these convert one by one).
enum class DeviceEnrollmentIssueKind {
  SessionExpired,
  EmailVerificationRequired,
  SubscriptionRequired,
  DeviceLimit,
  DeviceExists,
  DeviceIdentityRevoked,
  OpenVpnProfileExists,
  OpenVpnProfileRevoked,
  OpenVpnOperationPending,
  OpenVpnSignerUnavailable,
  NodeUnavailable,
  ServerFull,
  CapacityUnavailable,
  RateLimited,
  // Not "Unknown": QML also finds values without their enumeration, and that name is the
  // subscription status's.
  UnknownIssue
};
Q_ENUM_NS(DeviceEnrollmentIssueKind)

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
DeviceEnrollmentIssueKind ToQml(app::DeviceEnrollmentIssueKind value);
app::DeviceEnrollmentIssueKind FromQml(DeviceEnrollmentIssueKind value);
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

// Devices page: a refused enrollment as its card shows it; title and message are French source
// texts, the wait undefined when the service gave none.
struct DeviceEnrollmentIssue {
  Q_GADGET
  Q_PROPERTY(kivovpn::app::qml::DeviceEnrollmentIssueKind kind MEMBER kind)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString message MEMBER message)
  Q_PROPERTY(QVariant retryAfterSeconds MEMBER retry_after_seconds)

 public:
  DeviceEnrollmentIssueKind kind = DeviceEnrollmentIssueKind::UnknownIssue;
  QString title;
  QString message;
  QVariant retry_after_seconds;
  bool operator==(const DeviceEnrollmentIssue&) const = default;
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

// Diagnostic page: one check of the last run. The label is a French source text; an absent number
// is undefined, an absent code or TLS reason empty (the TLS reason only when it is a known one).
struct DiagnosticCheckView {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString label MEMBER label)
  Q_PROPERTY(QString result MEMBER result)
  Q_PROPERTY(QVariant ageMs MEMBER age_ms)
  Q_PROPERTY(QString code MEMBER code)
  Q_PROPERTY(QVariant windowsError MEMBER windows_error)
  Q_PROPERTY(QVariant httpStatus MEMBER http_status)
  Q_PROPERTY(QString tlsReason MEMBER tls_reason)

 public:
  QString id;
  QString label;
  QString result;
  QVariant age_ms;
  QString code;
  QVariant windows_error;
  QVariant http_status;
  QString tls_reason;
  bool operator==(const DiagnosticCheckView&) const = default;
};

// Diagnostic page: one report still queued, or one the server received. The status text is a
// French source text.
struct DiagnosticDeliveryView {
  Q_GADGET
  Q_PROPERTY(QString reportId MEMBER report_id)
  Q_PROPERTY(QString statusText MEMBER status_text)
  Q_PROPERTY(bool pending MEMBER pending)
  Q_PROPERTY(bool retryable MEMBER retryable)

 public:
  QString report_id;
  QString status_text;
  bool pending = false;
  bool retryable = false;
  bool operator==(const DiagnosticDeliveryView&) const = default;
};

UserProfile ToQml(const app::UserProfile& profile);
Subscription ToQml(const app::Subscription& subscription);
Location ToQml(const app::Location& location);
VpnDevice ToQml(const app::VpnDevice& device);
DeviceEnrollmentIssue ToQml(const app::DeviceEnrollmentIssue& issue);
WindowsUpdateRelease ToQml(const app::WindowsUpdateRelease& release);
WindowsUpdateEnvironment ToQml(const app::WindowsUpdateEnvironment& environment);
WindowsUpdateFailure ToQml(const app::WindowsUpdateFailure& failure);
DiagnosticCheckView ToQml(const app::DiagnosticCheckView& check);
DiagnosticDeliveryView ToQml(const app::DiagnosticDeliveryView& delivery);
// Back from QML, for the page's rules.
app::DiagnosticCheckView FromQml(const DiagnosticCheckView& check);

}  // namespace qml
}  // namespace kivovpn::app
