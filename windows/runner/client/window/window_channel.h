// The channel "kivovpn/window" between the application module and the main window: launching at
// sign-in, the device name, showing the window, quitting, the tray's presence and notification
// balloons; and the events the window sends the module (network available, system resumed).
#pragma once

#include <memory>
#include <string_view>

#include "windows/runner/client/window/launch_at_startup.h"
#include "windows/runner/engine/public/binary_messenger.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/os_info.h"

namespace kivovpn::client {

inline constexpr char kWindowChannelName[] = "kivovpn/window";
inline constexpr char kNetworkAvailableEvent[] = "networkAvailable";
inline constexpr char kSystemResumedEvent[] = "systemResumed";

// The balloon's title and text are cut to these many characters.
inline constexpr size_t kNotificationTitleCharacters = 63;
inline constexpr size_t kNotificationMessageCharacters = 255;
// Longer arguments are refused.
inline constexpr size_t kMaxNotificationArgumentBytes = 1024;

// What the channel asks of the main window, on the main thread.
class WindowChannelHost {
 public:
  virtual ~WindowChannelHost() = default;
  // False once the window has been destroyed.
  virtual bool HasWindow() const = 0;
  virtual void ShowAndActivate() = 0;
  // Asks the window to destroy itself once the current call has been answered.
  virtual void PostQuit() = 0;
  virtual void SetTrayAvailable(bool available) = 0;
  // True when the tray icon accepted the balloon.
  virtual bool ShowNotification(std::string_view title, std::string_view message) = 0;
};

// The first `characters` characters of well-formed UTF-8 text.
std::string_view TruncateUtf8(std::string_view text, size_t characters);

class WindowChannel {
 public:
  // Installs the handler on the messenger; removed again when the channel goes.
  WindowChannel(engine::BinaryMessenger& messenger, WindowChannelHost& host,
                LaunchAtStartup launch_at_startup, const platform::OsInfo& os);
  ~WindowChannel();
  WindowChannel(const WindowChannel&) = delete;
  WindowChannel& operator=(const WindowChannel&) = delete;

  // A call towards the module with null arguments, no answer expected.
  void SendEvent(std::string_view name);

 private:
  void Handle(const codec::MethodCall& call, engine::MethodResult& result);

  engine::MethodChannel channel_;
  WindowChannelHost& host_;
  LaunchAtStartup launch_at_startup_;
  const platform::OsInfo& os_;
};

}  // namespace kivovpn::client
