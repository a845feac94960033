/*
 * Converts the controller's core types into the value types QML reads, and a few of them back.
 * Enumerations numbered alike are cast, with compile-time checks on their numbering, while numbers
 * coming from QML are range-checked first. Device enrolment issues go through a table of pairs
 * instead. Records are built field by field from the same small helpers: missing text becomes an
 * empty string, a missing time an invalid date and a missing number an invalid QVariant. The
 * reverse conversions undo that encoding, so both directions have to change together.
 */
#include "app/core/qml_types.h"

#include <QTimeZone>
#include <chrono>
#include <iterator>
#include <type_traits>

#include "app/account/windows_update_failure.h"
#include "app/core/app_controller.h"
#include "app/diagnostics/runs/diagnostic_views.h"

namespace kivovpn::app::qml {
namespace {

// A mirror holds the same values in the same order: its first and last agree, and so does every
// value between them, which the switch-free casts below rely on.
template <typename Core, typename Qml>
constexpr bool Mirrors(Core first, Core last, Qml qml_first, Qml qml_last) {
  // Only the start at zero and the two ends are compared. With consecutive numbering, a value
  // added on one side alone shifts that side's last number, say from 4 to 5, and stops the build.
  // Two middle values swapped on one side keep both ends equal, so the order between them has to
  // be kept by hand when an enumeration changes.
  return static_cast<int>(first) == static_cast<int>(qml_first) &&
         static_cast<int>(last) == static_cast<int>(qml_last) && static_cast<int>(first) == 0;
}

static_assert(Mirrors(app::VpnStatus::kDisconnected, app::VpnStatus::kError,
                      VpnStatus::Disconnected, VpnStatus::Error));
// Pins a middle value in addition to the ends: moving Connected within one of the two enumerations
// would leave first and last unchanged, but fails here. The other single asserts below do the same
// for their enumeration.
static_assert(static_cast<int>(app::VpnStatus::kConnected) ==
              static_cast<int>(VpnStatus::Connected));
static_assert(static_cast<int>(app::VpnStatus::kBlocked) == static_cast<int>(VpnStatus::Blocked));
static_assert(Mirrors(app::VpnProtocol::kWireGuard, app::VpnProtocol::kOpenVpn,
                      VpnProtocol::WireGuard, VpnProtocol::OpenVpn));
static_assert(Mirrors(app::BrowserSignInStatus::kIdle, app::BrowserSignInStatus::kCompletingSignIn,
                      BrowserSignInStatus::Idle, BrowserSignInStatus::CompletingSignIn));
static_assert(static_cast<int>(app::BrowserSignInStatus::kWaitingForBrowser) ==
              static_cast<int>(BrowserSignInStatus::WaitingForBrowser));
static_assert(Mirrors(app::AppSection::kConnection, app::AppSection::kHelp, AppSection::Connection,
                      AppSection::Help));
static_assert(static_cast<int>(app::AppSection::kDevices) == static_cast<int>(AppSection::Devices));
static_assert(Mirrors(app::ThemeMode::kSystem, app::ThemeMode::kDark, ThemeMode::System,
                      ThemeMode::Dark));
static_assert(Mirrors(app::VpnProtocolPreference::kAutomatic, app::VpnProtocolPreference::kOpenVpn,
                      VpnProtocolPreference::Automatic, VpnProtocolPreference::OpenVpn));
static_assert(Mirrors(app::SubscriptionStatus::kInactive, app::SubscriptionStatus::kUnknown,
                      SubscriptionStatus::Inactive, SubscriptionStatus::Unknown));
static_assert(static_cast<int>(app::SubscriptionStatus::kCanceled) ==
              static_cast<int>(SubscriptionStatus::Canceled));
static_assert(Mirrors(app::WindowsUpdateStatus::kIdle,
                      app::WindowsUpdateStatus::kDisabledForTesting, WindowsUpdateStatus::Idle,
                      WindowsUpdateStatus::DisabledForTesting));
static_assert(static_cast<int>(app::WindowsUpdateStatus::kReady) ==
              static_cast<int>(WindowsUpdateStatus::Ready));
static_assert(Mirrors(app::WindowsInstallationMode::kInstalled,
                      app::WindowsInstallationMode::kUnavailable,
                      WindowsInstallationMode::Installed, WindowsInstallationMode::Unavailable));
static_assert(Mirrors(app::DeviceRevocationResult::kRevoked, app::DeviceRevocationResult::kFailed,
                      DeviceRevocationResult::Revoked, DeviceRevocationResult::Failed));
static_assert(Mirrors(app::LocationChangePreparation::kUnavailable,
                      app::LocationChangePreparation::kConfirmationRequired,
                      LocationChangePreparation::Unavailable,
                      LocationChangePreparation::ConfirmationRequired));

// Does no range check, so it is meant for core values, whose numbering the asserts above compare
// with the QML side.
template <typename To, typename From>
To Cast(From value) {
  return static_cast<To>(static_cast<std::underlying_type_t<From>>(value));
}

// None outside first..last.
template <typename To, typename From>
std::optional<To> CastChecked(From value, To last) {
  // Zero can serve as the fixed lower bound because Mirrors requires every first value to be 0.
  // With a last value of 2, the numbers 0, 1 and 2 are cast, while -1 and 3 give none.
  const int number = static_cast<int>(value);
  if (number < 0 || number > static_cast<int>(last)) return std::nullopt;
  return static_cast<To>(number);
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

// Anything finer than a millisecond is cut off, not rounded: 1.9996 s after the epoch becomes 1999
// ms. None gives an invalid QDateTime, which keeps "no date" apart from 1 January 1970.
QDateTime Time(const std::optional<UtcInstant>& instant) {
  if (!instant) return {};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
}

// Widens every number to qint64, so QML and Number below deal with a single integer type. A
// present 0 stays 0 and only none becomes undefined.
template <typename Number>
QVariant Optional(const std::optional<Number>& number) {
  return number ? QVariant::fromValue(static_cast<qint64>(*number)) : QVariant();
}

}  // namespace

// These overloads share one name, so templates such as Records can convert a value without naming
// its QML type. A new mirrored enumeration needs its Mirrors assert as well as an overload here.
VpnStatus ToQml(app::VpnStatus value) { return Cast<VpnStatus>(value); }
VpnProtocol ToQml(app::VpnProtocol value) { return Cast<VpnProtocol>(value); }
BrowserSignInStatus ToQml(app::BrowserSignInStatus value) {
  return Cast<BrowserSignInStatus>(value);
}
AppSection ToQml(app::AppSection value) { return Cast<AppSection>(value); }
ThemeMode ToQml(app::ThemeMode value) { return Cast<ThemeMode>(value); }
VpnProtocolPreference ToQml(app::VpnProtocolPreference value) {
  return Cast<VpnProtocolPreference>(value);
}
SubscriptionStatus ToQml(app::SubscriptionStatus value) { return Cast<SubscriptionStatus>(value); }
WindowsUpdateStatus ToQml(app::WindowsUpdateStatus value) {
  return Cast<WindowsUpdateStatus>(value);
}
WindowsInstallationMode ToQml(app::WindowsInstallationMode value) {
  return Cast<WindowsInstallationMode>(value);
}
DeviceRevocationResult ToQml(app::DeviceRevocationResult value) {
  return Cast<DeviceRevocationResult>(value);
}
LocationChangePreparation ToQml(app::LocationChangePreparation value) {
  return Cast<LocationChangePreparation>(value);
}

// Reverse conversions return an optional because QML can pass a number outside the enumeration;
// the caller decides what none means. The bound is the last core value, so a value appended after
// kHelp is refused until the bound here is moved too.
std::optional<app::AppSection> FromQml(AppSection value) {
  return CastChecked(value, app::AppSection::kHelp);
}
std::optional<app::ThemeMode> FromQml(ThemeMode value) {
  return CastChecked(value, app::ThemeMode::kDark);
}
std::optional<app::VpnProtocolPreference> FromQml(VpnProtocolPreference value) {
  return CastChecked(value, app::VpnProtocolPreference::kOpenVpn);
}

// The fields are filled by position. All three are text, so the compiler would not notice two of
// them swapped: the order here must follow the declaration of the QML type.
UserProfile ToQml(const app::UserProfile& profile) {
  return {Text(profile.user_id), Text(profile.email), Text(profile.first_name)};
}

// Filled by position as well, with neighbouring bools and two dates of the same type. The two
// dates may be missing independently of each other and are then invalid.
Subscription ToQml(const app::Subscription& subscription) {
  return {ToQml(subscription.status),        subscription.has_access,
          Time(subscription.expires_at),     subscription.renews_automatically,
          subscription.cancel_at_period_end, Time(subscription.next_charge_at)};
}

// The protocol list starts empty and is filled one by one, as each entry needs its own conversion;
// the order of the core list is kept.
Location ToQml(const app::Location& location) {
  Location view{Text(location.id),
                Text(location.city),
                Text(location.country_code),
                Text(location.display_name),
                {}};
  for (app::VpnProtocol protocol : location.supported_protocols) {
    view.supported_protocols.push_back(ToQml(protocol));
  }
  return view;
}

// The third field tells whether the device has a location. QML has to read it first, because
// without one the fourth field is still a Location, only with empty texts and no protocols.
VpnDevice ToQml(const app::VpnDevice& device) {
  return {Text(device.device_id), Text(device.name), device.location.has_value(),
          device.location ? ToQml(*device.location) : Location{}, Time(device.created_at)};
}

WindowsUpdateRelease ToQml(const app::WindowsUpdateRelease& release) {
  return {Text(release.version().ToString()), Text(release.release_notes())};
}

// Both the version and the architecture are handed over as text; the build number passes through
// unchanged.
WindowsUpdateEnvironment ToQml(const app::WindowsUpdateEnvironment& environment) {
  return {Text(environment.version.ToString()), environment.windows_build, Text(environment.arch),
          ToQml(environment.installation_mode)};
}

// A missing stage or TLS reason becomes an empty string, while the three numeric codes become
// undefined, so that a real code of 0 is not mistaken for a missing one.
WindowsUpdateFailure ToQml(const app::WindowsUpdateFailure& failure) {
  return {Text(failure.code()),
          failure.stage() ? Text(*failure.stage()) : QString(),
          Optional(failure.http_status()),
          Optional(failure.windows_error()),
          Optional(failure.trust_status()),
          Text(failure.TlsReason().value_or(std::string()))};
}

// Devices page: the issue kinds pair up by name, as the two orders differ.
namespace {

// One row of the table that both directions search, so a pair is written once and cannot differ
// between ToQml and FromQml.
struct IssueKindPair {
  app::DeviceEnrollmentIssueKind core;
  DeviceEnrollmentIssueKind qml;
};
// Rows may stand in any order, but each kind should appear once per column: the searches below
// stop at the first match, so a second row for the same kind would be ignored.
constexpr IssueKindPair kIssueKinds[] = {
    {app::DeviceEnrollmentIssueKind::kSessionExpired, DeviceEnrollmentIssueKind::SessionExpired},
    {app::DeviceEnrollmentIssueKind::kEmailVerificationRequired,
     DeviceEnrollmentIssueKind::EmailVerificationRequired},
    {app::DeviceEnrollmentIssueKind::kSubscriptionRequired,
     DeviceEnrollmentIssueKind::SubscriptionRequired},
    {app::DeviceEnrollmentIssueKind::kDeviceLimit, DeviceEnrollmentIssueKind::DeviceLimit},
    {app::DeviceEnrollmentIssueKind::kDeviceExists, DeviceEnrollmentIssueKind::DeviceExists},
    {app::DeviceEnrollmentIssueKind::kDeviceIdentityRevoked,
     DeviceEnrollmentIssueKind::DeviceIdentityRevoked},
    {app::DeviceEnrollmentIssueKind::kOpenVpnProfileExists,
     DeviceEnrollmentIssueKind::OpenVpnProfileExists},
    {app::DeviceEnrollmentIssueKind::kOpenVpnProfileRevoked,
     DeviceEnrollmentIssueKind::OpenVpnProfileRevoked},
    {app::DeviceEnrollmentIssueKind::kOpenVpnOperationPending,
     DeviceEnrollmentIssueKind::OpenVpnOperationPending},
    {app::DeviceEnrollmentIssueKind::kOpenVpnSignerUnavailable,
     DeviceEnrollmentIssueKind::OpenVpnSignerUnavailable},
    {app::DeviceEnrollmentIssueKind::kNodeUnavailable, DeviceEnrollmentIssueKind::NodeUnavailable},
    {app::DeviceEnrollmentIssueKind::kServerFull, DeviceEnrollmentIssueKind::ServerFull},
    {app::DeviceEnrollmentIssueKind::kCapacityUnavailable,
     DeviceEnrollmentIssueKind::CapacityUnavailable},
    {app::DeviceEnrollmentIssueKind::kRateLimited, DeviceEnrollmentIssueKind::RateLimited},
    {app::DeviceEnrollmentIssueKind::kUnknown, DeviceEnrollmentIssueKind::UnknownIssue},
};
// UnknownIssue is the last QML kind, so its number plus one is the number of kinds: 14 + 1 for the
// 15 rows above. A QML kind inserted before it raises the right side to 16 and stops the build
// until a row is added. Only rows are counted; a kind added to the core enumeration alone is not
// noticed here.
static_assert(std::size(kIssueKinds) ==
              static_cast<size_t>(DeviceEnrollmentIssueKind::UnknownIssue) + 1);

}  // namespace

// Searches the core column. A core kind without a row falls through to UnknownIssue, so a page
// gets a generic issue rather than a wrong one.
DeviceEnrollmentIssueKind ToQml(app::DeviceEnrollmentIssueKind value) {
  for (const IssueKindPair& pair : kIssueKinds) {
    if (pair.core == value) return pair.qml;
  }
  return DeviceEnrollmentIssueKind::UnknownIssue;
}

// The same search on the QML column. Unlike the other FromQml conversions it has no none: a number
// outside the enumeration matches no row and becomes kUnknown.
app::DeviceEnrollmentIssueKind FromQml(DeviceEnrollmentIssueKind value) {
  for (const IssueKindPair& pair : kIssueKinds) {
    if (pair.qml == value) return pair.core;
  }
  return app::DeviceEnrollmentIssueKind::kUnknown;
}

// Title and message pass through as the core wrote them. The retry delay is undefined when there
// is none, which differs from a delay of 0 seconds.
DeviceEnrollmentIssue ToQml(const app::DeviceEnrollmentIssue& issue) {
  return {ToQml(issue.kind), Text(issue.title), Text(issue.message),
          Optional(issue.retry_after_seconds)};
}

}  // namespace kivovpn::app::qml

namespace kivovpn::app::qml {
namespace {

// The inverse of Optional. toLongLong clears ok for a value that is no number, such as the text
// "abc", while "404" gives 404. The validity and null tests keep an undefined or null from QML
// from turning into a 0.
std::optional<int64_t> Number(const QVariant& value) {
  bool ok = false;
  const qint64 number = value.toLongLong(&ok);
  return value.isValid() && !value.isNull() && ok ? std::optional<int64_t>(number) : std::nullopt;
}

// The inverse of the empty-string encoding: an optional that held an empty text on the way out
// comes back as none.
std::optional<std::string> Word(const QString& text) {
  return text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString());
}

}  // namespace

// Code and TLS reason are flattened to an empty string when missing, the numbers to undefined;
// FromQml below depends on exactly this encoding.
DiagnosticCheckView ToQml(const app::DiagnosticCheckView& check) {
  return {Text(check.id),
          Text(check.label),
          Text(check.result),
          Optional(check.age_ms),
          Text(check.code.value_or(std::string())),
          Optional(check.windows_error),
          Optional(check.http_status),
          Text(check.TlsReason().value_or(std::string()))};
}

// The last two fields are both bools filled by position, so pending has to stay before retryable
// as in the QML type.
DiagnosticDeliveryView ToQml(const app::DiagnosticDeliveryView& delivery) {
  return {Text(delivery.report_id), Text(delivery.status_text), delivery.pending,
          delivery.retryable};
}

// Rebuilds a core check from what QML holds. raw_tls_reason receives the text that TlsReason()
// produced on the way out, not necessarily the raw field the check started with. A new field has
// to be added here as well as in ToQml, or it is lost on the way back.
app::DiagnosticCheckView FromQml(const DiagnosticCheckView& check) {
  return {.id = check.id.toStdString(),
          .label = check.label.toStdString(),
          .result = check.result.toStdString(),
          .age_ms = Number(check.age_ms),
          .code = Word(check.code),
          .windows_error = Number(check.windows_error),
          .http_status = Number(check.http_status),
          .raw_tls_reason = Word(check.tls_reason)};
}

}  // namespace kivovpn::app::qml
