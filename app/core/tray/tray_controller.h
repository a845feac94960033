// The notification-area icon: its tool tip and context menu follow the controller's state and
// language, its clicks reach the controller and the window, and the balloons on important status
// changes go out through the window channel. The desktop client is told whether the tray is there,
// so that closing the window hides it only when the user can still reach it.
#pragma once

#include <qcorotask.h>
#include <QObject>
#include <functional>

#include "app/runtime/channel_client.h"

namespace kivovpn::app {

class AppController;

class TrayController : public QObject {
  Q_OBJECT

 public:
  // `exit_request` asks the user to quit (the exit confirmation); it does not wait.
  TrayController(AppController& controller, ChannelClient& channels,
                 std::function<void()> exit_request, QObject* parent = nullptr);
  ~TrayController() override;
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Sets the icon, tool tip and menu and tells the desktop client; a repeated call starts clean.
  // Never fails: a failure leaves the tray unavailable.
  QCoro::Task<> Initialize();
  void Dispose();
  bool available() const { return available_; }

 private:
  AppController& controller_;
  ChannelClient& channels_;
  std::function<void()> exit_request_;
  bool available_ = false;
};

}  // namespace kivovpn::app
