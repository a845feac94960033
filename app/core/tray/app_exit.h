// The exit confirmation: a dialog that asks the user to quit, waits while a VPN operation runs,
// tells what quitting does to the VPN, and ends the desktop client through the window channel.
// At most one dialog per controller at a time.
#pragma once

#include <qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "app/account/windows_update_models.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/completion.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app {

class AppController;

// How long the failure to quit stays on screen.
inline constexpr std::chrono::milliseconds kExitFailureMessageTime{4000};

// The dialog's body, by its catalogue key: wait while busy, else what quitting does to the VPN in
// this installation (the installed text when the mode is not known yet).
const char* ExitDialogBodyText(bool busy,
                               const std::optional<WindowsUpdateEnvironment>& environment);

// What the root's exit dialog shows and answers. The QML dialog binds to it; the answer and the
// brief failure message go through it.
class ExitDialogHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)

 public:
  // `controller`, `channels` and `timers` outlive the host.
  ExitDialogHost(AppController& controller, ChannelClient& channels, TimerService& timers,
                 QObject* parent = nullptr);
  // A question still open is answered no.
  ~ExitDialogHost() override;
  ExitDialogHost(const ExitDialogHost&) = delete;
  ExitDialogHost& operator=(const ExitDialogHost&) = delete;

  bool open() const { return open_; }
  bool busy() const;
  QString body() const;
  QString failureMessage() const { return failure_message_; }

  // The dialog's buttons; closing it without a button answers no.
  Q_INVOKABLE void answer(bool quit);

  // Opens the dialog and yields the user's answer.
  QCoro::Task<bool> Ask();
  // Shows `text` (a catalogue key) for kExitFailureMessageTime.
  void ShowFailureMessage(QString text);

  AppController& controller() { return controller_; }
  ChannelClient& channels() { return channels_; }

 signals:
  void changed();

 private:
  void HideFailureMessage() noexcept;

  AppController& controller_;
  ChannelClient& channels_;
  TimerService& timers_;
  bool open_ = false;
  Completion answered_;
  std::shared_ptr<bool> answer_;
  QString failure_message_;
  std::optional<TimerId> failure_timer_;
};

// Asks the user through `host` whether to quit the application of `controller`, and when
// confirmed and no VPN operation runs, ends the desktop client. A failure to quit other than the
// desktop client's own is passed on.
QCoro::Task<> RequestAppExit(ExitDialogHost& host, AppController& controller);
// True while an exit confirmation of `controller` runs (its dialog open or its quit on the way).
bool ExitConfirmationRunning(const AppController& controller);

}  // namespace kivovpn::app
