// The application's root: the item "KivoVpnApp" under the engine's root item, made with the one
// controller. It keeps the look on the controller's theme mode and language, and opens the exit
// confirmation; its item starts the controller's start-up when it is made.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include "app/core/tray/app_exit.h"
#include "app/ui/app_look.h"
#include "app/ui/root/sliced_incubation.h"
#include "app/ui/shell/website_opener.h"

class QQmlEngine;

namespace kivovpn::app {

class AppController;

class AppRoot : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(kivovpn::app::ExitDialogHost* exitHost READ exitHostObject CONSTANT)

 public:
  // All outlive the root; the item goes under `parent_item` when laid.
  AppRoot(QQmlEngine& engine, QQuickItem& parent_item, AppController& controller, ui::AppLook& look,
          ChannelClient& channels, TimerService& timers, QObject* parent = nullptr);
  // The item goes first, while the controller it shows is still there.
  ~AppRoot() override;
  AppRoot(const AppRoot&) = delete;
  AppRoot& operator=(const AppRoot&) = delete;

  // Makes the item (once). Throws when it does not load.
  void Lay();
  QQuickItem* item() const { return item_; }

  // The tray's exit request: the exit confirmation, once the item is there; never throws.
  void RequestExit();
  Q_INVOKABLE void requestExit() { RequestExit(); }
  ExitDialogHost& exit_host() { return exit_host_; }

  QString statusText() const;
  ExitDialogHost* exitHostObject() { return &exit_host_; }

 signals:
  void changed();

 private:
  void FollowController();

  QQmlEngine& engine_;
  QQuickItem& parent_item_;
  AppController& controller_;
  ui::AppLook& look_;
  ExitDialogHost exit_host_;
  // Every screen's way to a web page, QML's singleton for this engine.
  WebsiteOpener website_opener_;
  // The engine's, unless it had one.
  ui::SlicedIncubation incubation_;
  QPointer<QQuickItem> item_;
};

}  // namespace kivovpn::app
