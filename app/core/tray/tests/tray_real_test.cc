// The tray for real: the desktop client's host window in this process, with the engine's tray
// plug-in on QSystemTrayIcon and the client's window channel, trayer as the notification area on
// the test's X server, and the module's controller and TrayController on the engine's messenger
// (a small module hands the engine's context over).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLocale>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <string>

#include "app/core/app_controller.h"
#include "app/core/tray/tray_controller.h"
#include "app/runtime/detach.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/client/host/host_window.h"
#include "windows/runner/engine/public/app_module_abi.h"
#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/platform/core/fakes/os_info_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app {
namespace {

// What the module would hold: its channel client, controller and tray.
struct ModuleSide {
  std::unique_ptr<ChannelClient> channels;
  testing::VirtualClock clock;
  testing::VirtualTimerService timers{clock};
  std::unique_ptr<AppController> controller;
  std::unique_ptr<TrayController> tray;
};
ModuleSide* module_side = nullptr;

}  // namespace
}  // namespace kivovpn::app

extern "C" __attribute__((visibility("default"))) void KivoVpnTrayTestModuleStarted(
    const KivoVpnAppContext* context) {
  using namespace kivovpn::app;
  ModuleSide& side = *module_side;
  side.channels = std::make_unique<ChannelClient>(*context->messenger);
  side.controller = std::make_unique<AppController>(
      AppControllerEnvironment{*side.channels, side.timers, side.clock,
                               ApiClientSettings{.base_uri = "https://127.0.0.1:9",
                                                 .builtin_origin = "https://api.kivo.test",
                                                 .ca_bundle = {}}});
  side.tray = std::make_unique<TrayController>(*side.controller, *side.channels, [] {});
  Detach("tray", side.tray->Initialize());
}

namespace kivovpn::app {
namespace {

// The notification area polls every 2 s; trayer takes a moment to claim the tray.
constexpr std::chrono::seconds kTrayWait{15};

bool WaitFor(const std::function<bool()>& done) {
  return engine::testing::RunEventLoopUntil(done, kTrayWait);
}

// The labels of the plug-in's live menu (a top-level QMenu), first item first; empty when none.
std::vector<std::string> LiveMenuLabels() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(widget);
    if (!menu || menu->actions().size() != 9) continue;
    std::vector<std::string> labels;
    for (QAction* action : menu->actions()) labels.push_back(action->text().toStdString());
    return labels;
  }
  return {};
}

std::string Traced(const testing::RecordedTrace& trace) {
  std::string text;
  for (const std::string& event : trace.events()) text += event + "\n";
  return text;
}

class Trayer {
 public:
  void Start() {
    process_.setProgram(QStringLiteral("trayer"));
    process_.setArguments({QStringLiteral("--edge"), QStringLiteral("top"),
                           QStringLiteral("--SetDockType"), QStringLiteral("true")});
    process_.start();
    ASSERT_TRUE(process_.waitForStarted(5000)) << "trayer does not start";
  }
  void Stop() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  ~Trayer() { Stop(); }

 private:
  QProcess process_;
};

TEST(RealTray, LossRestoreCloseAndLanguageWithANotificationArea) {
  if (!engine::testing::RequireTestApplication()) return;
  QLocale::setDefault(QLocale(QStringLiteral("fr_FR")));
  testing::RecordedTrace trace;
  Trayer trayer;
  trayer.Start();
  ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
      << "trayer did not claim the notification area";

  ModuleSide side;
  module_side = &side;
  platform::TempRoot root;
  platform::FakeOsInfo os;
  client::HostEnvironment environment;
  environment.os = &os;
  environment.network_notifications = false;
  environment.seams.start_broker_worker = [](std::shared_ptr<client::WindowMessageTarget>) {
    return true;
  };
  engine::EngineProject project{
      std::filesystem::path(KIVOVPN_TRAY_TEST_MODULE).parent_path(), KIVOVPN_TRAY_TEST_MODULE, {}};
  auto window = std::make_unique<client::HostWindow>(std::move(project), std::move(environment));
  ASSERT_TRUE(window->Create("KivoVPN", {10, 10}, {800, 600}));
  QQuickWindow& handle = *window->GetHandle();

  // Set up: the icon, its menu in French, the desktop client told. Closing then hides.
  ASSERT_TRUE(WaitFor([&] { return side.tray && side.tray->available(); })) << Traced(trace);
  ASSERT_TRUE(WaitFor([] { return !LiveMenuLabels().empty(); }));
  EXPECT_EQ(LiveMenuLabels().front(), "Ouvrir KivoVPN");
  ASSERT_TRUE(WaitFor([&] { return handle.isVisible(); }));
  handle.close();
  EXPECT_TRUE(WaitFor([&] { return !handle.isVisible(); })) << "closing kept the window";

  // The notification area goes: the window comes back and closing keeps it.
  trayer.Stop();
  ASSERT_TRUE(WaitFor([&] { return !side.tray->available(); }));
  EXPECT_TRUE(WaitFor([&] { return handle.isVisible(); })) << "the window stayed hidden";
  handle.close();
  engine::testing::RunEventLoopUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(handle.isVisible()) << "closing hid a window nobody could bring back";

  // It comes back: the tray is restored and closing hides again.
  trayer.Start();
  ASSERT_TRUE(WaitFor([&] { return side.tray->available(); }));
  // The desktop client is told once the restored menu is set.
  ASSERT_TRUE(WaitFor([&] {
    const auto& events = trace.events();
    return std::count(events.begin(), events.end(), "tray available -") == 2;
  }));
  engine::testing::RunEventLoopUntil([] { return false; }, std::chrono::milliseconds(300));
  handle.close();
  EXPECT_TRUE(WaitFor([&] { return !handle.isVisible(); }));

  // The desktop's language changes: the menu is rebuilt in it.
  QLocale::setDefault(QLocale(QStringLiteral("en_US")));
  QEvent change(QEvent::LocaleChange);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  EXPECT_TRUE(WaitFor([] {
    const auto labels = LiveMenuLabels();
    return !labels.empty() && labels.front() == "Open KivoVPN";
  }));

  // The module's side goes before the engine it talks through.
  testing::SettleLoop();
  side.tray.reset();
  side.controller.reset();
  side.channels.reset();
  window.reset();
  module_side = nullptr;
  QLocale::setDefault(QLocale::c());
}

}  // namespace
}  // namespace kivovpn::app
