// The tray plug-in on QSystemTrayIcon and QMenu: the channel's methods, the events it sends the
// application, and whether a notification area is there to show the icon.
#pragma once

#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/engine/plugins/tray_menu.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/engine/public/tray_icon_plugin.h"

class QMenu;

namespace kivovpn::engine {

// Events on the tray channel, towards the application (no reply).
inline constexpr char kTrayIconAvailableEvent[] = "iconAvailable";
inline constexpr char kTrayIconUnavailableEvent[] = "iconUnavailable";
inline constexpr char kTrayMouseDownEvent[] = "mouseDown";  // {"button": "left" or "right"}
inline constexpr char kTrayMouseUpEvent[] = "mouseUp";
inline constexpr char kTrayMenuItemClickEvent[] = "menuItemClick";  // {"id": int}

struct TrayMouseEvent {
  std::string_view method;
  std::string_view button;
  friend bool operator==(const TrayMouseEvent&, const TrayMouseEvent&) = default;
};

// Qt reports one activation per click, not the button's down and up: a click (single or double)
// becomes the left button's down then up, a context request the right button's down then up; a
// middle click and unknown reasons send nothing.
std::vector<TrayMouseEvent> TrayMouseEventsFor(QSystemTrayIcon::ActivationReason reason);

// Qt has no signal for a notification area that comes or goes: it is polled.
inline constexpr std::chrono::milliseconds kTrayAvailabilityPollInterval{2000};

class QtTrayIconPlugin final : public TrayIconPlugin {
 public:
  using AvailabilityProbe = std::function<bool()>;

  // The probe is QSystemTrayIcon::isSystemTrayAvailable unless a test gives its own.
  QtTrayIconPlugin(BinaryMessenger& messenger, AvailabilityProbe probe,
                   std::chrono::milliseconds poll_interval);
  ~QtTrayIconPlugin() override;

  bool ShowMessage(std::string_view title, std::string_view text) override;

 private:
  void HandleMethodCall(const codec::MethodCall& call, std::unique_ptr<MethodResult> result);
  void SetIcon(const codec::TypedValue& arguments, MethodResult& result);
  void SetToolTip(const codec::TypedValue& arguments, MethodResult& result);
  void SetContextMenu(const codec::TypedValue& arguments, MethodResult& result);
  void PopUpContextMenu(MethodResult& result);
  void PollAvailability();
  void SendMouseEvents(QSystemTrayIcon::ActivationReason reason);

  MethodChannel channel_;
  AvailabilityProbe probe_;
  bool available_;
  bool has_icon_ = false;
  QSystemTrayIcon icon_;
  // Replaced menus are deleted later: a new menu may come from a click on the old one.
  std::unique_ptr<QMenu, void (*)(QMenu*)> menu_;
  QTimer poll_timer_;
};

}  // namespace kivovpn::engine
