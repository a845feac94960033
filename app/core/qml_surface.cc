// The controller's surface for QML: the property forms of its state, and its operations as QML
// awaits them. Every operation here is guarded by QmlOperation, so none throws into QML or the
// event loop.
#include <QTimeZone>
#include <optional>
#include <string>

#include "app/core/app_controller.h"
#include "app/core/qml_operation.h"
#include "app/core/qml_types.h"

namespace kivovpn::app {
namespace {

// Each area groups related operations in the diagnostic log. QmlOperation copies the text into the
// running work, so a failure that comes long after the QML call still finds its area.
constexpr char kConnectionArea[] = "connection";
constexpr char kSettingsArea[] = "settings";
constexpr char kDevicesArea[] = "devices";
constexpr char kSubscriptionArea[] = "subscription";
constexpr char kUpdateArea[] = "update";
constexpr char kLocationsArea[] = "locations";

// Stands in for a setter whose value was refused. It ends without doing anything, so QML's `then`
// still runs and no failure is logged.
QCoro::Task<> Nothing() { co_return; }

// None becomes an invalid QVariant, undefined in QML, so bindings can test whether the value
// exists. A present value goes through the ToQml overload for its type.
template <typename Value>
QVariant Qml(const std::optional<Value>& value) {
  return value ? QVariant::fromValue(qml::ToQml(*value)) : QVariant();
}

}  // namespace

qml::VpnStatus AppController::vpnStatusValue() const { return qml::ToQml(machine_.status()); }
qml::AppSection AppController::selectedSectionValue() const { return qml::ToQml(section_); }
qml::ThemeMode AppController::themeModeValue() const { return qml::ToQml(theme_); }
qml::VpnProtocolPreference AppController::protocolPreferenceValue() const {
  return qml::ToQml(protocol_preference_);
}
qml::VpnProtocol AppController::connectionProtocolValue() const {
  return qml::ToQml(connection_protocol_);
}
// The status is tested first, so a protocol still held in active_protocol_ is not shown while
// connecting, disconnecting or in error.
QVariant AppController::connectedProtocolValue() const {
  return machine_.status() == VpnStatus::kConnected ? Qml(active_protocol_) : QVariant();
}
QVariant AppController::retainedProtectionProtocolValue() const { return Qml(retained_protocol_); }
// The field counts microseconds and Qt wants milliseconds: 1,500,250 µs becomes 1,500 ms, the
// remaining 250 µs being dropped. Without a connection time the result is an invalid QDateTime,
// not the epoch. The value is in UTC, so a page that shows local time has to convert it.
QDateTime AppController::connectedAtValue() const {
  if (!connected_at_us_) return {};
  return QDateTime::fromMSecsSinceEpoch(*connected_at_us_ / 1000, QTimeZone::utc());
}
// An error code of 0 stays a number for QML; only a missing code reads as undefined.
QVariant AppController::runtimeVerificationWindowsErrorValue() const {
  return runtime_windows_error_ ? QVariant::fromValue(static_cast<qint64>(*runtime_windows_error_))
                                : QVariant();
}
QVariant AppController::subscriptionValue() const { return Qml(subscription_); }
QVariant AppController::profileValue() const { return Qml(profile_); }
qml::BrowserSignInStatus AppController::browserSignInStatusValue() const {
  return qml::ToQml(browser_status_);
}

// Builds a new list of copies in the order of devices_ on every read. QML passes a device back by
// its id, which revokeDevice looks up again.
QVariantList AppController::devicesValue() const {
  QVariantList list;
  list.reserve(static_cast<qsizetype>(devices_.size()));
  for (const VpnDevice& device : devices_) list.push_back(QVariant::fromValue(qml::ToQml(device)));
  return list;
}
QVariant AppController::deviceEnrollmentIssueValue() const { return Qml(enrollment_issue_); }

// While the current device is unknown this is false for every id, an empty one included.
bool AppController::isCurrentDevice(const QString& device_id) const {
  return current_device_id_ && *current_device_id_ == device_id.toStdString();
}

// The lower-case invokables wrap the capitalised coroutines of the same controller. An exception
// from QuickConnect ends in the log under the connection area, and the page follows the result
// through the status properties, since `then` gets no value.
QCoro::QmlTask AppController::quickConnect() {
  return QmlOperation(*this, kConnectionArea, QuickConnect());
}
QCoro::QmlTask AppController::retryConnection() {
  return QmlOperation(*this, kConnectionArea, RetryConnection());
}
QCoro::QmlTask AppController::retryAfterIdentityReset() {
  return QmlOperation(*this, kConnectionArea, RetryAfterIdentityReset());
}
QCoro::QmlTask AppController::renewOpenVpnProfile() {
  return QmlOperation(*this, kConnectionArea, RenewOpenVpnProfile());
}
QCoro::QmlTask AppController::retryRuntimeVerification() {
  return QmlOperation(*this, kConnectionArea, RetryRuntimeVerification());
}
QCoro::QmlTask AppController::installPreparedUpdate() {
  return QmlOperation(*this, kUpdateArea, InstallPreparedUpdate());
}
QCoro::QmlTask AppController::refreshDevices() {
  return QmlOperation(*this, kDevicesArea, RefreshDevices());
}

// The controller's own enumeration of the results, in the same order as the QML one.
static_assert(
    static_cast<int>(AppController::DeviceRevocationResult::kRevoked) ==
        static_cast<int>(qml::DeviceRevocationResult::Revoked) &&
    static_cast<int>(AppController::DeviceRevocationResult::kRevokedWithLocalCleanupWarning) ==
        static_cast<int>(qml::DeviceRevocationResult::RevokedWithLocalCleanupWarning) &&
    static_cast<int>(AppController::DeviceRevocationResult::kFailed) ==
        static_cast<int>(qml::DeviceRevocationResult::Failed));

// QML names a device only by its id, so the full record is taken from devices_ at the moment of
// the call. The cast through int relies on the static_assert above: a result added to one
// enumeration must be added to the other at the same place.
QCoro::QmlTask AppController::revokeDevice(const QString& device_id) {
  const auto to_qml = [](DeviceRevocationResult result) {
    return QVariant::fromValue(static_cast<qml::DeviceRevocationResult>(static_cast<int>(result)));
  };
  for (const VpnDevice& device : devices_) {
    if (device.device_id == device_id.toStdString()) {
      return QmlOperation(*this, kDevicesArea, RevokeDevice(device),
                          DeviceRevocationResult::kFailed, to_qml);
    }
  }
  // An id that is no longer listed, for example after a refresh while the page was open, reports
  // kFailed without calling RevokeDevice. Nothing is thrown, so nothing is logged either.
  return QmlOperation(
      *this, kDevicesArea,
      []() -> QCoro::Task<DeviceRevocationResult> { co_return DeviceRevocationResult::kFailed; }(),
      DeviceRevocationResult::kFailed, to_qml);
}

QCoro::QmlTask AppController::refreshSubscription() {
  return QmlOperation(*this, kSubscriptionArea, RefreshSubscription());
}

// The id is resolved against the catalogue first. An unknown id and an exception during the
// preparation both reach QML as Unavailable, but only the exception leaves a trace in the log.
QCoro::QmlTask AppController::prepareLocationChange(const QString& location_id) {
  const auto to_qml = [](LocationChangePreparation result) {
    return QVariant::fromValue(qml::ToQml(result));
  };
  // A copy of the catalogue entry, which can then be moved into the preparation without touching
  // the catalogue.
  std::optional<Location> location = CatalogueLocation(location_id.toStdString());
  if (!location) {
    return QmlOperation(
        *this, kLocationsArea,
        []() -> QCoro::Task<LocationChangePreparation> {
          co_return LocationChangePreparation::kUnavailable;
        }(),
        LocationChangePreparation::kUnavailable, to_qml);
  }
  return QmlOperation(*this, kLocationsArea, PrepareLocationChange(std::move(*location)),
                      LocationChangePreparation::kUnavailable, to_qml);
}

// A QML enumeration argument can carry a number outside its listed values, so FromQml checks the
// range before the theme is used.
QCoro::QmlTask AppController::setTheme(qml::ThemeMode mode) {
  const std::optional<ThemeMode> known = qml::FromQml(mode);
  // Only the chosen branch of the conditional is evaluated, so SetTheme is not even started for an
  // unknown mode; the theme stays as it was and `then` still runs.
  return QmlOperation(*this, kSettingsArea, known ? SetTheme(*known) : Nothing());
}

// FromStorage returns a language for whatever text it gets, so its result alone does not show that
// the text was known. Writing the language back and comparing does: a text that StorageValue does
// not reproduce exactly, such as one with a trailing space, changes nothing.
QCoro::QmlTask AppController::setLanguage(const QString& storage_value) {
  const std::string value = storage_value.toStdString();
  const AppLanguage language = FromStorage(value);
  return QmlOperation(*this, kSettingsArea,
                      StorageValue(language) == value ? SetLanguage(language) : Nothing());
}

// Same rule as for the theme: a preference outside the known range leaves the current one in
// place.
QCoro::QmlTask AppController::setProtocolPreference(qml::VpnProtocolPreference preference) {
  const std::optional<VpnProtocolPreference> known = qml::FromQml(preference);
  return QmlOperation(*this, kSettingsArea, known ? SetProtocolPreference(*known) : Nothing());
}

// A bool has no unknown values, so the switches below go straight to their coroutine. `then` does
// not say whether the change succeeded; a page reads the setting back instead of assuming the
// value it sent.
QCoro::QmlTask AppController::setKillSwitch(bool on) {
  return QmlOperation(*this, kSettingsArea, SetKillSwitch(on));
}
QCoro::QmlTask AppController::setDnsProtection(bool on) {
  return QmlOperation(*this, kSettingsArea, SetDnsProtection(on));
}
QCoro::QmlTask AppController::setWebRtcProtection(bool on) {
  return QmlOperation(*this, kSettingsArea, SetWebRtcProtection(on));
}
QCoro::QmlTask AppController::setAutomaticReconnect(bool on) {
  return QmlOperation(*this, kSettingsArea, SetAutomaticReconnect(on));
}
QCoro::QmlTask AppController::setAutoConnectOnLaunch(bool on) {
  return QmlOperation(*this, kSettingsArea, SetAutoConnectOnLaunch(on));
}
QCoro::QmlTask AppController::setWindowsNotifications(bool on) {
  return QmlOperation(*this, kSettingsArea, SetWindowsNotifications(on));
}
QCoro::QmlTask AppController::setLaunchWithWindows(bool on) {
  return QmlOperation(*this, kSettingsArea, SetLaunchWithWindows(on));
}

}  // namespace kivovpn::app
