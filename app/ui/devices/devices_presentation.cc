/*
 * Sits between the QML page and the plain C++ rules: a call converts its arguments, asks
 * ComputeDeviceQuota, EnrollmentIssueOfferFor or RevocationSnackBar, and converts the answer back.
 * Nothing is stored between calls, so the page has to ask again when its inputs change. Action and
 * label both come through OfferFor, so equal arguments give a matching pair.
 */
#include "app/ui/devices/devices_presentation.h"

#include <optional>
#include <string>

#include "app/ui/devices/device_quota.h"
#include "app/ui/devices/enrollment_issue_action.h"
#include "app/ui/devices/revocation_snack_bar.h"

namespace kivovpn::app::ui {
namespace {

// The QML names follow the rule's actions one for one.
static_assert(static_cast<int>(DevicesPresentation::IssueAction::ChooseLocation) ==
              static_cast<int>(EnrollmentIssueAction::kChooseLocation));
// Equal numbers at None (0), RetryConnection (7) and ChooseLocation (11) catch an entry added to
// one list only. Two entries swapped between these points would pass, so keep the order by hand.
static_assert(static_cast<int>(DevicesPresentation::IssueAction::RetryConnection) ==
              static_cast<int>(EnrollmentIssueAction::kRetryConnection));
static_assert(static_cast<int>(DevicesPresentation::IssueAction::None) ==
              static_cast<int>(EnrollmentIssueAction::kNone));

EnrollmentIssueOffer OfferFor(qml::DeviceEnrollmentIssueKind kind, bool can_retry) {
  return EnrollmentIssueOfferFor(qml::FromQml(kind), can_retry);
}

}  // namespace

DevicesPresentation::DevicesPresentation(QObject* parent) : QObject(parent) {}

DeviceQuotaView DevicesPresentation::quota(int count, int limit) const {
  const DeviceQuota quota = ComputeDeviceQuota(count, limit);
  return {static_cast<int>(quota.count), static_cast<int>(quota.limit),
          static_cast<int>(quota.free_places), quota.limit_reached, quota.bar_value};
}

DevicesPresentation::IssueAction DevicesPresentation::issueAction(
    qml::DeviceEnrollmentIssueKind kind, bool canRetryConnection) const {
  // The cast goes by number and relies on the static_asserts above.
  return static_cast<IssueAction>(OfferFor(kind, canRetryConnection).action);
}

QString DevicesPresentation::issueActionLabel(qml::DeviceEnrollmentIssueKind kind,
                                              bool canRetryConnection) const {
  const std::string_view label = OfferFor(kind, canRetryConnection).label;
  return QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
}

QString DevicesPresentation::revocationSnackBar(qml::DeviceRevocationResult result, bool thisDevice,
                                                const QString& devicesMessage) const {
  // Also a cast by number, so both result enums must keep the same values.
  const auto core_result = static_cast<DeviceRevocationResult>(static_cast<int>(result));
  // An empty text means no message and is passed on as nullopt.
  const std::optional<std::string> message =
      devicesMessage.isEmpty() ? std::nullopt : std::optional(devicesMessage.toStdString());
  return QString::fromStdString(RevocationSnackBar(
      core_result, thisDevice ? RemovedDevice::kThisDevice : RemovedDevice::kAnotherDevice,
      message));
}

}  // namespace kivovpn::app::ui
