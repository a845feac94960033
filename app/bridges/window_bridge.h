// The module's side of the channel "kivovpn/window": the device name, the window, the tray, the
// notification balloons, launching at sign-in, and the connectivity events the desktop client
// sends. The calls made while the window may be hidden or the tray gone never fail because of the
// desktop client's own errors; the device name never fails at all.
#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <string>

#include "app/model/models.h"
#include "app/runtime/channel_client.h"

namespace kivovpn::app {

inline constexpr char kWindowChannel[] = "kivovpn/window";

// Awaited before the desktop client's call is answered.
using ConnectivityHandler = std::function<QCoro::Task<>(WindowsConnectivityEvent event)>;

// The name a device gets when the desktop client cannot give one: the product, its short version
// and this system ("KivoVPN 1.0.17 -- Linux").
std::string FallbackDeviceName();

class WindowBridge {
 public:
  explicit WindowBridge(ChannelClient& client) : client_(client) {}

  // The answer without the white space around it; FallbackDeviceName() when there is none or
  // anything fails.
  QCoro::Task<std::string> DeviceName() const;
  // The desktop client's errors (ChannelError) are ignored, any other failure is thrown.
  QCoro::Task<> Show() const;
  QCoro::Task<> Quit() const;
  // Never fails because of this call; when the tray goes away and the desktop client could not be
  // told, the window is shown instead so the user can still reach it.
  QCoro::Task<> SetTrayAvailable(bool available) const;
  // The desktop client's errors (ChannelError) are ignored, any other failure is thrown.
  QCoro::Task<> ShowNotification(std::string title, std::string message) const;
  // Null counts as false.
  QCoro::Task<bool> IsLaunchAtStartupEnabled() const;
  QCoro::Task<> SetLaunchAtStartup(bool enabled) const;

  // Answers the desktop client's calls on the channel: "networkAvailable" and "systemResumed"
  // reach `handler`, which is awaited before the answer (null); other methods are answered null
  // and change nothing.
  void StartConnectivityListener(ConnectivityHandler handler) const;

 private:
  ChannelClient& client_;
};

}  // namespace kivovpn::app
