/*
 * Builds the client's window around a UI engine and takes it apart again. OnCreate makes the post
 * target first, then the engine's view, the broker worker, the plug-ins and the channels, and last
 * asks for a first frame, whose callback shows the window. Messages posted through message_target_
 * come in as events at MessageHandler and go on through HandlePostedMessage to the channel
 * concerned. OnDestroy detaches that target before it frees the channels, and frees the view
 * controller with its engine last.
 */
#include "windows/runner/client/host/host_window.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>

#include "windows/runner/client/host/command_line_arguments.h"
#include "windows/runner/client/host/instance_activation.h"
#include "windows/runner/client/window/network_events.h"

namespace kivovpn::client {
namespace {

// How long the window asks for attention when it cannot come to the front (three flashes).
constexpr int kAttentionMs = 3 * 500;
// How long the window system may take to activate a window that asked for it.
constexpr int kActivationAnswerMs = 200;

}  // namespace

void ShowAndActivate(QWindow* window) {
  if (window == nullptr) return;
  if (window->windowStates() & Qt::WindowMinimized) {
    window->showNormal();
  } else {
    window->show();
  }
  window->raise();
  window->requestActivate();
  // The window system answers the activation request later: asked once it has.
  QTimer::singleShot(kActivationAnswerMs, window, [guarded = QPointer<QWindow>(window)] {
    // A window that was hidden again during the wait, or is active by now, is left alone.
    if (guarded && guarded->isVisible() && !guarded->isActive()) guarded->alert(kAttentionMs);
  });
}

HostWindow::HostWindow(engine::EngineProject project, HostEnvironment environment)
    : project_(std::move(project)), environment_(std::move(environment)) {}

// By the time the base destructor runs, a virtual call no longer reaches this class's OnDestroy,
// so the teardown has to be asked for here.
HostWindow::~HostWindow() { Destroy(); }

// A false return can leave some members set and others null, which is why OnDestroy checks them
// before it calls into them. The post target comes before the workers because their hooks are
// given it.
bool HostWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;
  message_target_ = std::make_shared<QtWindowMessageTarget>(GetHandle());

  const WindowSize client = ClientSize();
  view_controller_ =
      std::make_unique<engine::ViewController>(client.width, client.height, project_);
  engine::Engine* engine = view_controller_->engine();
  if (engine == nullptr || view_controller_->view() == nullptr) return false;

  HostSeams& seams = environment_.seams;
  if (seams.start_broker_worker && !seams.start_broker_worker(message_target_)) return false;

  RegisterPlugins(*engine);
  for (const auto& register_channel :
       {seams.register_secure_store_channel, seams.register_openvpn_channel,
        seams.register_wireguard_channel, seams.register_diagnostics_channel}) {
    if (register_channel) register_channel(*engine);
  }
  // WindowChannelHost is a private base, so the conversion has to be written here: inside
  // make_unique it would not be accessible. os is dereferenced on this path and must be set before
  // the window is created.
  window_channel_ = std::make_unique<WindowChannel>(
      engine->messenger(), static_cast<WindowChannelHost&>(*this),
      LaunchAtStartup(environment_.autostart_folder, environment_.startup_command_line),
      *environment_.os);
  if (seams.create_update_channel) {
    update_channel_ = seams.create_update_channel(*engine, message_target_);
  }
  if (seams.create_diagnostics_store_channel) {
    diagnostics_store_channel_ = seams.create_diagnostics_store_channel(*engine, message_target_);
  }
  if (seams.create_tls_trust_channel) {
    tls_trust_channel_ = seams.create_tls_trust_channel(*engine, message_target_);
  }

  if (environment_.network_notifications) {
    network_notification_ = StartNetworkAvailableNotification(message_target_);
  }
  if (environment_.power) {
    // The callback holds a bare this; OnDestroy frees the notifier while the window object still
    // exists.
    environment_.power->Start([this](uint32_t code) { HandlePowerBroadcast(code); });
  }

  view_controller_->AttachToWindow(*GetHandle());
  SetChildItem(view_controller_->view());
  if (!environment_.ui_probe_socket.empty()) {
    QString reason;
    ui_probe_ =
        UiProbe::Start(*GetHandle(), QString::fromStdString(environment_.ui_probe_socket), reason);
    // A probe that cannot start costs only this warning; the window is created all the same.
    if (!ui_probe_) qWarning("no automation probe: %s", qPrintable(reason));
  }

  // Both conditions are read when the frame comes, not now, so a SetTrayAvailable(true) that
  // arrives before it still counts. With "--minimized" but no tray icon by then, the window is
  // shown.
  engine->SetNextFrameCallback([this] {
    if (!StartsHidden(project_.entry_arguments, tray_available_)) Show();
  });
  // Asked for once the callback is in place, so that the frame finds it.
  engine->ScheduleFrame();
  return true;
}

void HostWindow::OnDestroy() {
  ui_probe_.reset();
  // From here on a worker's post finds no window.
  if (message_target_) message_target_->Detach();
  HostSeams& seams = environment_.seams;
  if (seams.shutdown_local_diagnostics) seams.shutdown_local_diagnostics();
  tls_trust_channel_.reset();
  // The worker is ended while the channel object still exists; only then is the object itself
  // freed.
  if (diagnostics_store_channel_) diagnostics_store_channel_->Reset();
  diagnostics_store_channel_.reset();
  update_channel_.reset();
  if (seams.cancel_broker_calls) seams.cancel_broker_calls();
  network_notification_.reset();
  environment_.power.reset();
  window_channel_.reset();
  // The view comes from the view controller, so the window lets go of it before the controller is
  // freed. The channels were made on the controller's engine and are gone by then too.
  SetChildItem(nullptr);
  view_controller_.reset();
}

bool HostWindow::MessageHandler(QEvent* event) {
  const auto type = static_cast<uint32_t>(event->type());
  // Tested ahead of the engine, so activation works without one and the engine cannot claim the
  // event.
  if (type == kActivateInstanceMessage) {
    ShowAndActivate();
    return true;
  }
  engine::Engine* engine = view_controller_ ? view_controller_->engine() : nullptr;
  // What the engine claims ends here, a close or a posted message included; the cases below see
  // only the rest.
  if (engine != nullptr && engine->HandleTopLevelWindowEvent(event)) return true;

  switch (event->type()) {
    case QEvent::Close:
      // Closing never destroys the window: it hides while a tray icon can bring it back.
      event->ignore();
      if (tray_available_) {
        GetHandle()->hide();
      } else {
        ShowAndActivate();
      }
      return true;
    case QEvent::ApplicationFontChange:
      if (engine != nullptr && !reloading_fonts_) {
        // Reloading sets the application's font, which announces itself again.
        reloading_fonts_ = true;
        engine->ReloadSystemFonts();
        reloading_fonts_ = false;
      }
      return Win32Window::MessageHandler(event);
    default:
      break;
  }
  // Numbers below kWmApp are not the client's own messages. One from that range that
  // HandlePostedMessage does not know still goes to the base class.
  if (type >= kWmApp && HandlePostedMessage(type)) return true;
  return Win32Window::MessageHandler(event);
}

// A known message counts as handled even when its channel or hook is absent; false is kept for
// unknown numbers.
bool HostWindow::HandlePostedMessage(uint32_t message) {
  switch (message) {
    case kNetworkAvailableMessage:
      if (diagnostics_store_channel_) diagnostics_store_channel_->SchedulePurge();
      SendWindowEvent(kNetworkAvailableEvent);
      return true;
    case kBrokerResultsMessage:
      if (environment_.seams.deliver_broker_results) environment_.seams.deliver_broker_results();
      return true;
    case kUpdateResultsMessage:
      if (update_channel_) update_channel_->DeliverResults();
      return true;
    case kStoreResultsMessage:
      if (diagnostics_store_channel_) diagnostics_store_channel_->DeliverResults();
      return true;
    case kTrustResultsMessage:
      if (tls_trust_channel_) tls_trust_channel_->DeliverResults();
      return true;
    case kQuitMessage:
      Destroy();
      return true;
    default:
      return false;
  }
}

// A resume is treated like a returning network: an expiry purge is queued, then the application
// module is told. Other codes do nothing.
bool HostWindow::HandlePowerBroadcast(uint32_t code) {
  if (IsResumeBroadcast(code)) {
    if (diagnostics_store_channel_) diagnostics_store_channel_->SchedulePurge();
    SendWindowEvent(kSystemResumedEvent);
  }
  return true;
}

// An event is dropped while there is no window channel, that is, before OnCreate has made it or
// after OnDestroy has freed it.
void HostWindow::SendWindowEvent(std::string_view name) {
  if (window_channel_) window_channel_->SendEvent(name);
}

void HostWindow::RegisterPlugins(engine::Engine& engine) {
  engine::RegisterTrayIconPlugin(*engine.GetRegistrarForPlugin(engine::kTrayPluginName));
  engine::RegisterUrlLauncherPlugin(*engine.GetRegistrarForPlugin(engine::kUrlLauncherPluginName),
                                    environment_.launch_program);
}

// The qualified name picks the free function; the plain one would find this member again.
void HostWindow::ShowAndActivate() { client::ShowAndActivate(GetHandle()); }

// Posted instead of destroying at once: the request comes in through the window channel, which
// OnDestroy would free while its call is still running.
void HostWindow::PostQuit() {
  if (message_target_) message_target_->Post(kQuitMessage);
}

// Without a tray icon nothing could bring a hidden window back, so a false answer shows it at
// once, even when no icon was reported before.
void HostWindow::SetTrayAvailable(bool available) {
  tray_available_ = available;
  if (!available) ShowAndActivate();
}

// False also when the engine or its tray plug-in does not exist, so the caller learns that nothing
// was shown.
bool HostWindow::ShowNotification(std::string_view title, std::string_view message) {
  engine::Engine* engine = view_controller_ ? view_controller_->engine() : nullptr;
  engine::TrayIconPlugin* tray = engine ? engine::FindTrayIconPlugin(*engine) : nullptr;
  return tray != nullptr && tray->ShowMessage(title, message);
}

}  // namespace kivovpn::client
