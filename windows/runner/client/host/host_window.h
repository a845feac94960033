// The desktop client's main window: hosts the UI engine's view, registers the engine's plug-ins
// and every channel of the client, starts the broker worker, listens for network and power
// events, and runs on the main thread what worker threads post to it. Closing it only hides it or
// brings it forward; it goes only when the application module calls quit.
#pragma once

#include <memory>
#include <string_view>

#include "windows/runner/client/host/host_seams.h"
#include "windows/runner/client/host/qt_window_message_target.h"
#include "windows/runner/client/host/ui_probe.h"
#include "windows/runner/client/host/win32_window.h"
#include "windows/runner/client/window/power_notifier.h"
#include "windows/runner/client/window/window_channel.h"
#include "windows/runner/engine/public/engine_project.h"
#include "windows/runner/engine/public/tray_icon_plugin.h"
#include "windows/runner/engine/public/url_launcher_plugin.h"
#include "windows/runner/engine/public/view_controller.h"
#include "windows/runner/platform/network/network_change_notifier.h"

namespace kivovpn::client {

inline constexpr std::string_view kMinimizedArgument = "--minimized";

// Brings a window forward: restored when minimised, else shown, raised and activated; when the
// window system keeps it from the front, the window asks for attention instead. Nothing for null.
void ShowAndActivate(QWindow* window);

// What the window takes from the system around it.
struct HostEnvironment {
  HostSeams seams;
  const platform::OsInfo* os = nullptr;  // must outlive the window
  std::filesystem::path autostart_folder;
  std::string startup_command_line;
  // Power broadcasts; none runs the window without them.
  std::unique_ptr<PowerNotifier> power;
  // Whether to listen for interface changes.
  bool network_notifications = true;
  // Starts every program the client opens (the browser for an address) outside the client's
  // program group; none opens nothing.
  engine::ProgramLaunch launch_program;
  // Where a read-only probe for automation listens (see UiProbe); none is served when empty.
  std::string ui_probe_socket;
};

class HostWindow final : public Win32Window, private WindowChannelHost {
 public:
  HostWindow(engine::EngineProject project, HostEnvironment environment);
  ~HostWindow() override;

  // The handle workers post through, made with the window; it stays valid (and inert) after the
  // window is gone. Null before the window is created.
  std::shared_ptr<WindowMessageTarget> message_target() const { return message_target_; }
  // Handles a power broadcast; the answer is always true.
  bool HandlePowerBroadcast(uint32_t code);

 protected:
  bool MessageHandler(QEvent* event) override;
  bool OnCreate() override;
  void OnDestroy() override;

 private:
  void SendWindowEvent(std::string_view name);
  void RegisterPlugins(engine::Engine& engine);
  bool HandlePostedMessage(uint32_t message);

  // WindowChannelHost.
  bool HasWindow() const override { return GetHandle() != nullptr; }
  void ShowAndActivate() override;
  void PostQuit() override;
  void SetTrayAvailable(bool available) override;
  bool ShowNotification(std::string_view title, std::string_view message) override;

  engine::EngineProject project_;
  HostEnvironment environment_;
  std::unique_ptr<engine::ViewController> view_controller_;
  std::unique_ptr<WindowChannel> window_channel_;
  std::unique_ptr<platform::NetworkChangeNotification> network_notification_;
  bool tray_available_ = false;
  std::unique_ptr<WorkerChannel> update_channel_;
  std::unique_ptr<DiagnosticsStoreChannelHook> diagnostics_store_channel_;
  std::unique_ptr<WorkerChannel> tls_trust_channel_;
  std::shared_ptr<QtWindowMessageTarget> message_target_;
  bool reloading_fonts_ = false;
  std::unique_ptr<UiProbe> ui_probe_;
};

}  // namespace kivovpn::client
