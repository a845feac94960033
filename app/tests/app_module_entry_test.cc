// The module's entry point called in this process as the engine calls it (Qt offscreen): another
// engine's interface version leaves everything untouched and traces nothing; a start that fails is
// traced and leaves nothing; the engine's own version lays the module's root item over the
// engine's once the tray is set up, keeps the runtime beside it and traces the start.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLibrary>
#include <QQmlEngine>
#include <QQuickItem>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/testing/trace_file.h"
#include "windows/runner/engine/public/app_module_abi.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono_literals;

// The events of the start's lines, in order; each of them names the initialize stage.
std::vector<std::string> StartupEvents(const std::vector<std::string>& lines) {
  static const std::regex kLine(" area=startup event=([a-z_]+) .*stage=initialize");
  std::vector<std::string> events;
  std::smatch match;
  for (const std::string& line : lines) {
    if (std::regex_search(line, match, kLine)) events.push_back(match[1]);
  }
  return events;
}

// Kept to the end of the process, as the engine's test application: destroyed among the static
// objects it would outlive Qt's own.
void StartApplication() {
  static int argc = 1;
  static char name[] = "app_module_entry_test";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QGuiApplication* application = new QGuiApplication(argc, argv);
  (void)application;
}

TEST(AppModuleEntry, OnlyTheEnginesOwnVersionStartsTheModule) {
  StartApplication();
  platform::TempRoot root;
  const std::filesystem::path trace = testing::PrepareTraceFile(root);
  ASSERT_FALSE(trace.empty());
  // Read by the module's trace when it first records.
  qputenv("KIVOVPN_ROOT", QByteArray::fromStdString(root.path().string()));

  QLibrary library(QStringLiteral(KIVOVPN_APP_MODULE));
  ASSERT_TRUE(library.load()) << library.errorString().toStdString();
  const auto entry =
      reinterpret_cast<KivoVpnAppMainFunction>(library.resolve(engine::kAppModuleEntryPoint));
  ASSERT_NE(entry, nullptr);

  engine::MessengerPair messengers;
  QQmlEngine qml_engine;
  QQuickItem root_item;
  QQmlEngine::setContextForObject(&root_item, qml_engine.rootContext());
  root_item.setSize(QSizeF(640, 480));
  // The desktop client's tray: setting the icon answers when the test says; the rest is unknown,
  // so the tray's setup fails once the icon is set.
  std::unique_ptr<engine::MethodResult> held_icon;
  engine::MethodChannel tray("kivovpn/tray", messengers.host());
  tray.SetMethodCallHandler(
      [&](const codec::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        if (call.method == "setIcon") {
          held_icon = std::move(result);
        } else {
          result->NotImplemented();
        }
      });
  KivoVpnAppContext context{
      .abi_version = engine::kAppModuleAbiVersion + 1,
      .messenger = &messengers.app(),
      .qml_engine = &qml_engine,
      .root_item = &root_item,
      .arguments = nullptr,
      .argument_count = 0,
  };

  entry(&context);
  EXPECT_TRUE(root_item.children().isEmpty());
  EXPECT_TRUE(root_item.childItems().isEmpty());

  // A start that fails is traced and leaves nothing behind.
  context.abi_version = engine::kAppModuleAbiVersion;
  context.qml_engine = nullptr;
  entry(&context);
  EXPECT_TRUE(root_item.children().isEmpty());

  context.qml_engine = &qml_engine;
  entry(&context);
  const auto* runtime = root_item.findChild<QObject*>("appRuntime", Qt::FindDirectChildrenOnly);
  EXPECT_NE(runtime, nullptr);

  // While the tray is being set up there is no root, and so no start-up of the controller: the
  // trace ends with the module's start.
  ASSERT_TRUE(engine::testing::RunEventLoopUntil([&] { return held_icon != nullptr; },
                                                 engine::testing::kEventWait));
  std::vector<std::string> events;
  ASSERT_TRUE(engine::testing::RunEventLoopUntil(
      [&] {
        events = StartupEvents(testing::ReadTraceLines(trace));
        return std::count(events.begin(), events.end(), "completed") >= 1;
      },
      20s));
  engine::testing::RunEventLoopUntil([] { return false; }, 200ms);
  events = StartupEvents(testing::ReadTraceLines(trace));
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "failed", "begin", "completed"}));
  EXPECT_TRUE(root_item.childItems().isEmpty());

  // The application's root comes once the tray is set up.
  held_icon->Success(std::nullopt);
  ASSERT_TRUE(engine::testing::RunEventLoopUntil([&] { return !root_item.childItems().isEmpty(); },
                                                 engine::testing::kEventWait));
  ASSERT_EQ(root_item.childItems().size(), 1);
  const QQuickItem* app_root = root_item.childItems().front();
  EXPECT_EQ(app_root->objectName(), "kivoVpnApp");
  EXPECT_EQ(app_root->parent(), &root_item);
  root_item.setSize(QSizeF(800, 600));
  EXPECT_EQ(app_root->size(), QSizeF(800, 600));

  // Nothing of the foreign call: the trace begins with the failed start.
  ASSERT_TRUE(engine::testing::RunEventLoopUntil(
      [&] {
        events = StartupEvents(testing::ReadTraceLines(trace));
        return std::count(events.begin(), events.end(), "completed") >= 1 &&
               std::count(events.begin(), events.end(), "begin") >= 3;
      },
      20s));
  // The module's start, then the controller's start-up, which the root begins (its end depends on
  // channels nobody answers here).
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
            (std::vector<std::string>{"begin", "failed", "begin", "completed", "begin"}));
}

}  // namespace
}  // namespace kivovpn::app
