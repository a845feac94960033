/*
 * Runs a ViewController on module files placed in a temporary data folder and checks the engine
 * that comes of it. The tests exchange calls with a running module, try module files that must
 * give no engine, and follow registrars, plugins and window events. Order matters in the first
 * test: the host's handlers are set after the controller is made but before the event loop turns,
 * because the module starts only on that loop.
 */
#include "windows/runner/engine/public/view_controller.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QEvent>
#include <QFontDatabase>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/engine/public/app_module_abi.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/engine/public/tray_icon_plugin.h"
#include "windows/runner/engine/testing/qt_test_application.h"
#include "windows/runner/engine/testing/test_app_protocol.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::engine {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
namespace fs = std::filesystem;

// Gives null when the value is not a map. The callers below dereference the result at once, so
// they rely on the module having sent a map with that key.
const TypedValue* Field(const TypedValue& map, std::string_view key) {
  return map.AsMap() ? codec::Find(*map.AsMap(), key) : nullptr;
}

class ViewControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RequireTestApplication()) return;
    fs::create_directories(data_folder());
  }

  fs::path data_folder() const { return root_.path() / kDataFolderName; }

  // The project of a program whose data folder holds `module` as its application module.
  EngineProject ProjectWith(const fs::path& module, std::vector<std::string> arguments = {}) {
    // copy_file throws when the target exists, so a test can call this once unless it removes the
    // module in between.
    fs::copy_file(module, data_folder() / kAppModuleFileName);
    return EngineProject::FromDataFolder(data_folder(), std::move(arguments));
  }

  platform::TempRoot root_;
};

TEST_F(ViewControllerTest, TheModuleStartsOnTheEventLoopDrawsAndTalksToTheHost) {
  ViewController controller(640, 400,
                            ProjectWith(testing::TestAppModulePath(), {"--minimized", "Réglages"}));
  ASSERT_NE(controller.engine(), nullptr);
  ASSERT_NE(controller.view(), nullptr);
  Engine& engine = *controller.engine();

  // Registered after the controller was made, as the host does: the module has not run yet.
  std::vector<std::string> order;
  std::optional<TypedValue> started;
  MethodChannel host(testing::kTestHostChannel, engine.messenger());
  // Records the module's start message, so that its place in `order` and its arguments can be
  // checked after the loop has run.
  host.SetMethodCallHandler(
      [&](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
        order.push_back(call.method);
        started = call.arguments;
        result->Success();
      });
  MethodChannel probe("kivovpn/probe", engine.messenger());
  probe.SetMethodCallHandler(
      [](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
        // Echoes the method name in the details, which shows later that the module's call really
        // reached this handler.
        result->Error("window_unavailable", "", TypedValue(TypedValueMap{{"asked", call.method}}));
      });

  QQuickWindow window;
  window.resize(640, 400);
  controller.AttachToWindow(window);
  EXPECT_EQ(controller.view()->size(), window.contentItem()->size());
  // A hidden window draws no frame: the callback comes on the next turn, after the module.
  engine.SetNextFrameCallback([&] { order.push_back("frame"); });
  engine.ScheduleFrame();
  // Neither the module nor the frame callback may run inside the calls above; both wait for the
  // event loop.
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(testing::RunEventLoopUntil([&] { return order.size() == 2; }, testing::kEventWait));
  EXPECT_EQ(order, (std::vector<std::string>{testing::kTestHostStartedMethod, "frame"}));
  ASSERT_TRUE(started);
  EXPECT_EQ(*Field(*started, "abiVersion"), TypedValue(int64_t{kAppModuleAbiVersion}));
  // The accented argument shows that text outside ASCII reaches the module unchanged.
  EXPECT_EQ(*Field(*started, "arguments"), TypedValue(TypedValueList{"--minimized", "Réglages"}));
  EXPECT_EQ(*Field(*started, "drew"), TypedValue(true));

  // The module calls a host channel and gets the error triple back.
  MethodChannel control(testing::kTestAppControlChannel, engine.messenger());
  std::optional<MethodResponse> answer;
  // Asks the module to call "show" on the probe channel. The probe answers with an error whose
  // details hold asked = "show", and the module sends kind, code, message and details back as a
  // map. The answer is checked without turning the event loop, so the whole round trip has to
  // finish inside this call.
  control.InvokeMethod(
      testing::kTestAppInvokeMethod,
      TypedValue(TypedValueMap{
          {"channel", "kivovpn/probe"}, {"method", "show"}, {"arguments", TypedValue()}}),
      [&](MethodResponse response) { answer = std::move(response); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value,
            TypedValue(TypedValueMap{{"kind", "error"},
                                     {"code", "window_unavailable"},
                                     {"message", ""},
                                     {"details", TypedValue(TypedValueMap{{"asked", "show"}})}}));

  // Shown, the window draws the module's page; the callback waits for that frame.
  window.show();
  // The callback is set only once the window is exposed, since before that it could come without a
  // drawn frame.
  ASSERT_TRUE(testing::RunEventLoopUntil([&] { return window.isExposed(); }, testing::kEventWait));
  bool framed = false;
  engine.SetNextFrameCallback([&] { framed = true; });
  engine.ScheduleFrame();
  ASSERT_TRUE(testing::RunEventLoopUntil([&] { return framed; }, testing::kEventWait));
  const QImage image = window.grabWindow();
  ASSERT_FALSE(image.isNull());
  // Any point inside the page would do; the colour has to match the one the test module paints.
  EXPECT_EQ(QColor(image.pixel(10, 10)), QColor("#0b3d91"));
}

TEST_F(ViewControllerTest, NoEngineWithoutALoadableModuleAndItsEntryPoint) {
  const fs::path module = data_folder() / kAppModuleFileName;
  // `project` is a function because the cases share one module path: each must create its file
  // only when its turn comes, after the previous one has been removed.
  struct Case {
    const char* name;
    std::function<EngineProject()> project;
  };
  const Case cases[] = {
      {"missing", [&] { return EngineProject::FromDataFolder(data_folder(), {}); }},
      {"relative path",
       [&] {
         fs::copy_file(testing::TestAppModulePath(), module);
         EngineProject project = EngineProject::FromDataFolder(data_folder(), {});
         // The file exists and the path leads to it from the current folder, so only the relative
         // form can be the reason for refusal.
         project.app_module_path = fs::relative(module, fs::current_path());
         return project;
       }},
      {"no entry point", [&] { return ProjectWith(testing::NoEntryModulePath()); }},
      {"symbolic link",
       [&] {
         // The link points to the module that loads in the other tests, so it is the link itself
         // that must be refused.
         fs::create_symlink(testing::TestAppModulePath(), module);
         return EngineProject::FromDataFolder(data_folder(), {});
       }},
      {"not a library",
       [&] {
         // The temporary stream is destroyed at the end of this statement, so the text is written
         // and the file closed before the engine looks at it.
         std::ofstream(module) << "not an ELF file";
         return EngineProject::FromDataFolder(data_folder(), {});
       }},
      {"a folder",
       [&] {
         fs::create_directory(module);
         return EngineProject::FromDataFolder(data_folder(), {});
       }},
  };
  for (const Case& c : cases) {
    // remove_all accepts a missing path, a file or a folder, and deletes a link without touching
    // its target, so the shared test module survives.
    fs::remove_all(module);
    ViewController controller(100, 100, c.project());
    EXPECT_EQ(controller.engine(), nullptr) << c.name;
    EXPECT_EQ(controller.view(), nullptr) << c.name;
  }
}

// Sets a flag when the engine destroys it.
struct WatchedPlugin : Plugin {
  explicit WatchedPlugin(bool& destroyed) : destroyed(destroyed) {}
  ~WatchedPlugin() override { destroyed = true; }
  bool& destroyed;
};

TEST_F(ViewControllerTest, RegistrarsByNameOwnTheirPluginsAndSeeTopLevelEvents) {
  // Declared outside the block because the plugin writes to it by reference when the controller is
  // destroyed at the block's end.
  bool destroyed = false;
  {
    ViewController controller(100, 100, ProjectWith(testing::TestAppModulePath()));
    ASSERT_NE(controller.engine(), nullptr);
    Engine& engine = *controller.engine();

    PluginRegistrar* first = engine.GetRegistrarForPlugin("First");
    ASSERT_NE(first, nullptr);
    // Asking again by the same name must give the same registrar, not a second one.
    EXPECT_EQ(engine.GetRegistrarForPlugin("First"), first);
    PluginRegistrar* second = engine.GetRegistrarForPlugin("Second");
    EXPECT_NE(second, first);
    EXPECT_EQ(&first->messenger(), &engine.messenger());

    EXPECT_EQ(FindTrayIconPlugin(engine), nullptr);
    TrayIconPlugin* tray = RegisterTrayIconPlugin(*engine.GetRegistrarForPlugin(kTrayPluginName));
    EXPECT_EQ(FindTrayIconPlugin(engine), tray);
    first->AddPlugin(std::make_unique<WatchedPlugin>(destroyed));

    // Offered in registration order until one consumes it.
    std::vector<std::string> offered;
    first->AddTopLevelEventDelegate([&](QEvent*) {
      offered.push_back("first");
      return false;
    });
    second->AddTopLevelEventDelegate([&](QEvent* event) {
      offered.push_back("second");
      return event->type() == QEvent::FontChange;
    });
    QEvent font_change(QEvent::FontChange);
    QEvent close(QEvent::Close);
    // The first delegate declines both events. The second consumes the font change, giving true,
    // and declines the close, giving false; hence four entries in `offered`.
    EXPECT_TRUE(engine.HandleTopLevelWindowEvent(&font_change));
    EXPECT_FALSE(engine.HandleTopLevelWindowEvent(&close));
    EXPECT_EQ(offered, (std::vector<std::string>{"first", "second", "first", "second"}));

    // Sets an application font unlike the system's, so that the check below passes only if the
    // reload puts the system font back.
    QGuiApplication::setFont(QFont("Serif", 31));
    engine.ReloadSystemFonts();
    EXPECT_EQ(QGuiApplication::font(), QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace kivovpn::engine
