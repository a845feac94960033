// The module's side of the engine's tray channel "kivovpn/tray": the icon, its tool tip and
// context menu, the menu's pop-up, and the events the plug-in sends (the notification area coming
// and going, a button pressed on the icon, a menu item clicked).
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/tray/tray_menu_model.h"
#include "app/runtime/channel_client.h"

namespace kivovpn::app {

inline constexpr char kTrayChannel[] = "kivovpn/tray";

struct TrayEvent {
  enum class Kind {
    kIconAvailable,
    kIconUnavailable,
    kLeftButtonDown,
    kRightButtonDown,
    kMenuItemClick
  };
  Kind kind = Kind::kIconAvailable;
  int64_t item_id = 0;  // a clicked item's id
};

// The event the plug-in's call stands for; none for the ones we ignore (a button released, a
// middle button, an unknown method) and for a click without a numeric id.
std::optional<TrayEvent> TrayEventFor(const std::string& method,
                                      const codec::TypedValue& arguments);

// Awaited before the plug-in's call is answered.
using TrayEventHandler = std::function<QCoro::Task<>(TrayEvent event)>;

class TrayBridge {
 public:
  explicit TrayBridge(ChannelClient& client) : client_(client) {}

  // Each passes the plug-in's failure on (ChannelError; MissingChannelHandler without a tray).
  // "tray_unavailable" from SetIcon means the icon is set but no notification area shows it.
  QCoro::Task<> SetIcon(std::string path) const;
  QCoro::Task<> SetToolTip(std::string text) const;
  QCoro::Task<> SetContextMenu(std::vector<TrayMenuEntry> items) const;
  QCoro::Task<> PopUpContextMenu() const;

  // Replaces the handler of the plug-in's events; StopListener leaves them unhandled.
  void StartListener(TrayEventHandler handler) const;
  void StopListener() const;

 private:
  ChannelClient& client_;
};

}  // namespace kivovpn::app
