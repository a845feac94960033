// The notification-area icon: its tool tip and context menu follow the controller's state and
// language, its clicks reach the controller and the window, and the balloons on important status
// changes go out through the window channel. The desktop client is told whether the tray is there,
// so that closing the window hides it only when the user can still reach it.
#pragma once

#include <qcorotask.h>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridges/window_bridge.h"
#include "app/core/tray/tray_bridge.h"
#include "app/core/tray/tray_menu_model.h"
#include "app/model/connection_state_machine.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/completion.h"
#include "app/texts/app_language.h"
#include "app/texts/platform_locale.h"

namespace kivovpn::app {

class AppController;
enum class AppSection;

// The icon file beside the running program.
inline constexpr char kTrayIconFileName[] = "kivovpn_tray.ico";

// The desktop's language for the tray: the first user-interface language of the default locale,
// which is the platform's unless a test set another with QLocale::setDefault.
QString ReadTrayUiLanguage();

class TrayController : public QObject {
  Q_OBJECT

 public:
  // `exit_request` asks the user to quit (the exit confirmation); it does not wait.
  TrayController(AppController& controller, ChannelClient& channels,
                 std::function<void()> exit_request, QObject* parent = nullptr,
                 PlatformLocale::Reader read_platform_locale = ReadTrayUiLanguage);
  // Leaves the channel alone: the module's channel client may already be gone.
  ~TrayController() override;
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Sets the icon, tool tip and menu and tells the desktop client; a repeated call starts clean.
  // Never fails: a failure leaves the tray unavailable.
  QCoro::Task<> Initialize();
  // Stops listening to the controller, the locale and the tray's events; later updates do nothing.
  void Dispose();
  // A menu item's action by its key; never fails.
  QCoro::Task<> OnTrayMenuItemClick(std::string key);

  bool available() const { return available_; }
  bool attached() const { return attached_; }
  int64_t generation() const { return generation_; }

 private slots:
  // The notification step, then a menu refresh; synchronous at each change, so that every status
  // the controller passes through is seen.
  void OnControllerChanged();

 private:
  void NotifyForImportantStatusChange();
  void OnPlatformLocaleChanged();
  QCoro::Task<> RefreshMenuSafely();
  QCoro::Task<> RefreshMenu();
  QCoro::Task<> RunMenuUpdate(int64_t generation, Completion previous, Completion done);
  QCoro::Task<> ApplyMenuRefresh(int64_t generation);
  QCoro::Task<> HandleTrayEvent(TrayEvent event);
  QCoro::Task<> RestoreTray();
  QCoro::Task<> ShowSection(AppSection section);
  QCoro::Task<> ShowNotification(std::string title, std::string body);
  // Marks the tray lost (a new generation, unavailable); the caller tells the desktop client.
  void MarkLost();
  // Tells the desktop client and traces it; never fails.
  QCoro::Task<> TellTrayAvailable(bool available);
  AppLanguage DisplayLanguage() const;

  AppController& controller_;
  // The window's calls make their own bridge on it: a coroutine still waiting when the tray goes
  // must not reach into the tray's members.
  ChannelClient& channels_;
  TrayBridge bridge_;
  std::function<void()> exit_request_;
  PlatformLocale::Reader read_platform_locale_;
  bool available_ = false;
  bool attached_ = false;
  int64_t generation_ = 0;
  VpnStatus last_status_ = VpnStatus::kDisconnected;
  Completion menu_chain_;
  // The menu as last handed to the plug-in: a click names an item by its id.
  std::vector<TrayMenuEntry> current_menu_;
  std::unique_ptr<PlatformLocale> platform_locale_;
  // Every coroutine of the tray checks this after each wait: a late answer from the desktop client
  // can resume it after the tray is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kivovpn::app
