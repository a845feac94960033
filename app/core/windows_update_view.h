// The update controller as QML reads it: its status, the known release, the environment, the last
// failure and whether an operation runs, with the controller's one change signal; its check and
// prepare operations awaitable from QML.
#pragma once

#include <qcoroqmltask.h>

#include <QObject>
#include <QVariant>

#include "app/account/windows_update_controller.h"
#include "app/core/qml_types.h"

namespace kivovpn::app {

class WindowsUpdateView : public QObject {
  Q_OBJECT
  Q_PROPERTY(kivovpn::app::qml::WindowsUpdateStatus status READ status NOTIFY changed)
  // A WindowsUpdateRelease, a WindowsUpdateEnvironment, a WindowsUpdateFailure; each undefined
  // when absent.
  Q_PROPERTY(QVariant release READ release NOTIFY changed)
  Q_PROPERTY(QVariant environment READ environment NOTIFY changed)
  Q_PROPERTY(QVariant failure READ failure NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool canUpdate READ canUpdate NOTIFY changed)
  Q_PROPERTY(bool canAutomaticallyUpdate READ canAutomaticallyUpdate NOTIFY changed)
  Q_PROPERTY(bool requiresManualInstallation READ requiresManualInstallation NOTIFY changed)

 public:
  // `updates` outlives the view; the owner emits `changed` after each change of it.
  explicit WindowsUpdateView(WindowsUpdateController& updates, QObject* parent = nullptr);

  qml::WindowsUpdateStatus status() const;
  QVariant release() const;
  QVariant environment() const;
  QVariant failure() const;
  bool busy() const { return updates_.busy(); }
  bool canUpdate() const { return updates_.CanUpdate(); }
  bool canAutomaticallyUpdate() const { return updates_.CanAutomaticallyUpdate(); }
  bool requiresManualInstallation() const { return updates_.RequiresManualInstallation(); }

  // End when the operation ends; a failure is the controller's `failure`, never QML's.
  Q_INVOKABLE QCoro::QmlTask checkForUpdates();
  Q_INVOKABLE QCoro::QmlTask prepareUpdate();

 signals:
  void changed();

 private:
  WindowsUpdateController& updates_;
};

}  // namespace kivovpn::app
