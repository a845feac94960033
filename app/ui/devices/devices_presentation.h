// The devices page's rules as QML calls them, the singleton DevicesPresentation: the quota card's
// numbers, the action a refused enrollment's card offers, and the snack bar of a removal.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

#include "app/core/qml_types.h"

namespace kivovpn::app::ui {

struct DeviceQuotaView {
  Q_GADGET
  QML_VALUE_TYPE(deviceQuota)
  Q_PROPERTY(int count MEMBER count)
  Q_PROPERTY(int limit MEMBER limit)
  Q_PROPERTY(int freePlaces MEMBER free_places)
  Q_PROPERTY(bool limitReached MEMBER limit_reached)
  Q_PROPERTY(double barValue MEMBER bar_value)

 public:
  int count = 0;
  int limit = 0;
  int free_places = 0;
  bool limit_reached = true;
  double bar_value = 0;
};

class DevicesPresentation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // The card's action, one per row of the issue table; None shows no button.
  enum class IssueAction {
    None,
    SignIn,
    VerifyEmail,
    OpenAccount,
    ManageDevices,
    ManageOnWeb,
    ResetIdentity,
    RetryConnection,
    RenewOpenVpnProfile,
    OpenSettings,
    ShowNodeOptions,
    ChooseLocation
  };
  Q_ENUM(IssueAction)

  explicit DevicesPresentation(QObject* parent = nullptr);

  Q_INVOKABLE kivovpn::app::ui::DeviceQuotaView quota(int count, int limit) const;
  Q_INVOKABLE kivovpn::app::ui::DevicesPresentation::IssueAction issueAction(
      kivovpn::app::qml::DeviceEnrollmentIssueKind kind, bool canRetryConnection) const;
  // A French source text; empty when the card has no button.
  Q_INVOKABLE QString issueActionLabel(kivovpn::app::qml::DeviceEnrollmentIssueKind kind,
                                       bool canRetryConnection) const;
  // A French source text; `devicesMessage` as the controller has it (empty for none).
  Q_INVOKABLE QString revocationSnackBar(kivovpn::app::qml::DeviceRevocationResult result,
                                         bool thisDevice, const QString& devicesMessage) const;
};

}  // namespace kivovpn::app::ui
