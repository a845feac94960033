// The application's root offscreen, on the controller with scripted ends in virtual time: the exit
// confirmation (busy, what quitting does in each installation, one dialog, the failure to quit),
// the look following the controller's theme with a screenshot per look, and the mirrored layout of
// a right-to-left language. Any QML warning fails the test.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/core/tray/app_exit.h"
#include "app/ui/app_look.h"
#include "app/ui/palette.h"
#include "app/ui/root/app_root.h"

namespace kivovpn::app {
namespace {

using testing::ControllerTestRig;
using testing::RunTask;
using testing::ScriptedAnswer;
using testing::TurnLoopUntil;
using namespace std::chrono_literals;

std::vector<std::string>& QmlWarnings() {
  static std::vector<std::string> warnings;
  return warnings;
}

// Warnings of the QML engine and of the items it made; the platform's own notes are not ours.
void RecordQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString category = QString::fromLatin1(context.category ? context.category : "");
  const bool from_qml = message.contains(QStringLiteral(".qml")) ||
                        message.contains(QStringLiteral("qrc:")) ||
                        category.startsWith(QStringLiteral("qt.qml")) ||
                        category == QStringLiteral("qml") || category == QStringLiteral("js");
  if (type != QtDebugMsg && type != QtInfoMsg && from_qml) {
    QmlWarnings().push_back(message.toStdString());
  }
}

// Kept to the end of the process, made before the rig's core application would be.
void RequireGuiApplication() {
  static std::once_flag made;
  std::call_once(made, [] {
    static int argc = 1;
    static char name[] = "app_root_ui_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    new QGuiApplication(argc, argv);
    qInstallMessageHandler(RecordQmlWarnings);
  });
}

codec::TypedValue Environment(const std::string& mode) {
  return codec::TypedValueMap{{"version", "1.0.17"},
                              {"windows_build", int32_t{22631}},
                              {"arch", "x64"},
                              {"installation_mode", mode}};
}

// The controller, initialized, under the root item in an offscreen window.
class RootWorld {
 public:
  explicit RootWorld(std::optional<ScriptedAnswer> environment = std::nullopt) {
    rig_ = std::make_unique<ControllerTestRig>();
    if (environment) rig_->update.Script("getEnvironment", *environment);
    rig_->window.Script("quit", ScriptedAnswer::Value(nullptr));
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(640, 480);
    QQmlEngine::setContextForObject(window_->contentItem(), engine_.rootContext());
    look_ = std::make_unique<ui::AppLook>(engine_, [](std::exception_ptr) { ADD_FAILURE(); });
    root_ = std::make_unique<AppRoot>(engine_, *window_->contentItem(), controller(), *look_,
                                      rig_->channels, rig_->timers);
    root_->Lay();
    window_->show();
    // The start-up's update check reads the installation mode the exit dialog's text depends on.
    initialized_ = TurnLoopUntil(
        [this] { return controller().initialized() && !controller().updates().busy(); });
  }
  ~RootWorld() {
    root_.reset();
    look_.reset();
    window_.reset();
  }

  // What the runtime does when it ends: the root with its exit host, the look, then the
  // controller, without a turn of the loop between them.
  void DeleteRootAndController() {
    root_.reset();
    look_.reset();
    rig_->controller.reset();
  }

  // Gives the dialog a closing that takes time, as a look with transitions would, so that
  // requests can come while it is still on screen.
  void SlowTheDialogsClosing() {
    QQmlComponent component(&engine_);
    component.setData(R"(import QtQuick
Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 1000 } })",
                      QUrl());
    QObject* transition = component.create();
    ASSERT_NE(transition, nullptr) << component.errorString().toStdString();
    QObject* dialog = Find("exitDialog");
    ASSERT_NE(dialog, nullptr);
    transition->setParent(dialog);
    ASSERT_TRUE(dialog->setProperty("exit", QVariant::fromValue(transition)));
  }

  bool initialized() const { return initialized_; }
  AppController& controller() { return *rig_->controller; }
  ControllerTestRig& rig() { return *rig_; }
  AppRoot& root() { return *root_; }
  ui::AppLook& look() { return *look_; }
  QQuickWindow& window() { return *window_; }

  QObject* Find(const char* name) const {
    return root_ && root_->item() ? root_->item()->findChild<QObject*>(QString::fromLatin1(name))
                                  : nullptr;
  }
  QVariant Read(const char* name, const char* property) const {
    QObject* object = Find(name);
    return object ? object->property(property) : QVariant();
  }
  bool DialogVisible() const { return Read("exitDialog", "visible").toBool(); }
  bool WaitForDialog(bool visible) const {
    return TurnLoopUntil([&] { return DialogVisible() == visible; });
  }
  // Until the dialog is gone and the request that opened it has ended.
  bool WaitForTheEnd() const {
    return TurnLoopUntil(
        [&] { return !DialogVisible() && !ExitConfirmationRunning(*rig_->controller); });
  }
  void Click(const char* button) {
    QObject* object = Find(button);
    ASSERT_NE(object, nullptr) << button;
    ASSERT_TRUE(object->property("enabled").toBool()) << button;
    QMetaObject::invokeMethod(object, "clicked");
  }
  size_t QuitCalls() const { return rig_->window.ArgumentsOf("quit").size(); }

  void Shoot(const char* file_name) {
    const QImage image = window_->grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString path = QStringLiteral(KIVOVPN_SCREENSHOT_FOLDER "/") + file_name;
    EXPECT_TRUE(image.save(path)) << path.toStdString();
  }

 private:
  // Before the engine: the application comes first.
  bool application_ = (RequireGuiApplication(), true);
  std::unique_ptr<ControllerTestRig> rig_;
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<ui::AppLook> look_;
  std::unique_ptr<AppRoot> root_;
  bool initialized_ = false;
};

class AppRootUiTest : public ::testing::Test {
 protected:
  void SetUp() override { QmlWarnings().clear(); }
  void TearDown() override {
    for (const std::string& warning : QmlWarnings()) ADD_FAILURE() << "QML: " << warning;
  }
};

TEST(ExitDialogBodyText, SaysWhatQuittingDoes) {
  const auto environment = [](WindowsInstallationMode mode) {
    return std::optional<WindowsUpdateEnvironment>(
        WindowsUpdateEnvironment{.version = WindowsUpdateVersion::Parse("1.0.17"),
                                 .windows_build = 22631,
                                 .arch = "x64",
                                 .installation_mode = mode});
  };
  struct Case {
    bool busy;
    std::optional<WindowsUpdateEnvironment> environment;
    const char* text;
  };
  const Case cases[] = {
      {true, environment(WindowsInstallationMode::kPortable), kExitWaitText},
      {true, std::nullopt, kExitWaitText},
      {false, environment(WindowsInstallationMode::kPortable), kExitPortableText},
      {false, environment(WindowsInstallationMode::kInstalled), kExitInstalledText},
      {false, environment(WindowsInstallationMode::kUnavailable), kExitInstalledText},
      {false, std::nullopt, kExitInstalledText},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ExitDialogBodyText(c.busy, c.environment), c.text) << c.busy;
  }
}

TEST_F(AppRootUiTest, ShowsWhatQuittingDoesInEachInstallation) {
  struct Case {
    const char* name;
    ScriptedAnswer environment;
    const char* text;
  };
  const Case cases[] = {
      {"portable", ScriptedAnswer::Value(Environment("portable")), kExitPortableText},
      {"installed", ScriptedAnswer::Value(Environment("installed")), kExitInstalledText},
      {"unavailable", ScriptedAnswer::Value(Environment("unavailable")), kExitInstalledText},
      {"not read", ScriptedAnswer::Error("update_environment_unavailable", "No environment.", {}),
       kExitInstalledText},
  };
  for (const Case& c : cases) {
    RootWorld world(c.environment);
    ASSERT_TRUE(world.initialized()) << c.name;
    world.root().RequestExit();
    ASSERT_TRUE(world.WaitForDialog(true)) << c.name;
    EXPECT_EQ(world.Read("exitDialog", "title").toString(), "Quitter KivoVPN ?");
    EXPECT_EQ(world.Read("exitDialogBody", "text").toString(), QString::fromUtf8(c.text)) << c.name;
    EXPECT_FALSE(world.Read("exitDialogProgress", "visible").toBool()) << c.name;
    if (std::string_view(c.name) == "portable") {
      ASSERT_TRUE(TurnLoopUntil([&] { return world.Read("exitDialog", "opened").toBool(); }));
      world.Shoot("kivovpn_exit_dialog.png");
    }
    world.Click("exitDialogCancel");
    ASSERT_TRUE(world.WaitForTheEnd()) << c.name;
    EXPECT_EQ(world.QuitCalls(), 0u) << c.name;
  }
}

TEST_F(AppRootUiTest, WaitsWhileBusyAndOpensOneDialogAtATime) {
  RootWorld world;
  ASSERT_TRUE(world.initialized());
  world.rig().peer.SetCommandRunning(true);
  world.rig().peer.Notify();
  world.root().RequestExit();
  ASSERT_TRUE(world.WaitForDialog(true));
  EXPECT_EQ(world.Read("exitDialogBody", "text").toString(), QString::fromUtf8(kExitWaitText));
  EXPECT_TRUE(world.Read("exitDialogProgress", "visible").toBool());
  EXPECT_FALSE(world.Read("exitDialogQuit", "enabled").toBool());

  // A second request while the dialog is open asks nothing more and ends at once.
  const testing::Started second(RequestAppExit(world.root().exit_host(), world.controller()));
  EXPECT_TRUE(second.done());
  EXPECT_TRUE(world.root().exit_host().open());

  // The command ends while the dialog is open: it says what quitting does and lets the user quit.
  world.rig().peer.SetCommandRunning(false);
  world.rig().peer.Notify();
  EXPECT_EQ(world.Read("exitDialogBody", "text").toString(), QString::fromUtf8(kExitInstalledText));
  EXPECT_FALSE(world.Read("exitDialogProgress", "visible").toBool());
  world.Click("exitDialogQuit");
  ASSERT_TRUE(world.WaitForTheEnd());
  EXPECT_EQ(world.QuitCalls(), 1u);

  // Quitting did not end this process: a later request opens the dialog again.
  world.root().RequestExit();
  ASSERT_TRUE(world.WaitForDialog(true));
  world.Click("exitDialogCancel");
  ASSERT_TRUE(world.WaitForTheEnd());
  EXPECT_EQ(world.QuitCalls(), 1u);
}

TEST_F(AppRootUiTest, AConfirmationOvertakenByAnOperationQuitsNothing) {
  RootWorld world;
  ASSERT_TRUE(world.initialized());
  world.root().RequestExit();
  ASSERT_TRUE(world.WaitForDialog(true));
  // Busy comes after the dialog was drawn and before its answer reached the request.
  world.root().exit_host().answer(true);
  world.rig().peer.SetCommandRunning(true);
  ASSERT_TRUE(world.WaitForTheEnd());
  EXPECT_EQ(world.QuitCalls(), 0u);
  world.rig().peer.SetCommandRunning(false);
}

// The answer reaches the request on a later turn: the runtime may have deleted the root and the
// controller meanwhile, and the request then reads neither (the address sanitizer tells).
TEST_F(AppRootUiTest, AnAnswerThatOutlivesTheRootAndTheControllerQuitsNothing) {
  RootWorld world;
  ASSERT_TRUE(world.initialized());
  const testing::Started request(RequestAppExit(world.root().exit_host(), world.controller()));
  ASSERT_TRUE(world.WaitForDialog(true));
  world.root().exit_host().answer(true);
  world.DeleteRootAndController();
  ASSERT_TRUE(request.Finish());
  EXPECT_EQ(world.QuitCalls(), 0u);
}

// A request made while the dialog of the one before is still closing opens it again, and the end
// of the old closing does not answer the new question.
TEST_F(AppRootUiTest, ARequestWhileTheDialogClosesOpensItAgain) {
  RootWorld world;
  ASSERT_TRUE(world.initialized());
  world.SlowTheDialogsClosing();
  world.root().RequestExit();
  ASSERT_TRUE(TurnLoopUntil([&] { return world.Read("exitDialog", "opened").toBool(); }));
  world.Click("exitDialogCancel");
  ASSERT_TRUE(TurnLoopUntil([&] { return !ExitConfirmationRunning(world.controller()); }));
  ASSERT_TRUE(world.DialogVisible()) << "the closing is over before the next request";

  world.root().RequestExit();
  ASSERT_TRUE(TurnLoopUntil([&] { return world.Read("exitDialog", "opened").toBool(); }));
  EXPECT_TRUE(world.root().exit_host().open());
  EXPECT_TRUE(ExitConfirmationRunning(world.controller()));
  world.Click("exitDialogQuit");
  ASSERT_TRUE(TurnLoopUntil([&] { return !ExitConfirmationRunning(world.controller()); }));
  EXPECT_EQ(world.QuitCalls(), 1u);

  // Again inside the closing; this time the user dismisses the dialog, which answers no.
  ASSERT_TRUE(world.DialogVisible());
  world.root().RequestExit();
  ASSERT_TRUE(TurnLoopUntil([&] { return world.Read("exitDialog", "opened").toBool(); }));
  QMetaObject::invokeMethod(world.Find("exitDialog"), "close");
  ASSERT_TRUE(world.WaitForTheEnd());
  EXPECT_FALSE(world.root().exit_host().open());
  EXPECT_EQ(world.QuitCalls(), 1u);
}

// An installation launched whose quit failed keeps the controller busy for everything else, not
// for quitting, which its message asks for; one not launched yet keeps the user waiting.
TEST_F(AppRootUiTest, ALaunchedInstallationLetsTheUserQuit) {
  RootWorld world;
  ASSERT_TRUE(world.initialized());
  struct Case {
    bool launched;
    bool quit_enabled;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    world.rig().peer.SetUpdateInstalling(true);
    world.rig().peer.SetUpdateLaunched(c.launched);
    world.rig().peer.Notify();
    world.root().RequestExit();
    ASSERT_TRUE(world.WaitForDialog(true));
    EXPECT_TRUE(world.controller().IsBusy());
    EXPECT_EQ(world.Read("exitDialogQuit", "enabled").toBool(), c.quit_enabled) << c.launched;
    EXPECT_EQ(world.Read("exitDialogProgress", "visible").toBool(), !c.quit_enabled);
    world.Click(c.quit_enabled ? "exitDialogQuit" : "exitDialogCancel");
    ASSERT_TRUE(world.WaitForTheEnd());
    EXPECT_EQ(world.QuitCalls(), c.launched ? 1u : 0u);
  }
  world.rig().peer.SetUpdateInstalling(false);
}

TEST_F(AppRootUiTest, AFailedQuitShowsABriefMessage) {
  RootWorld world;
  ASSERT_TRUE(world.initialized());
  world.rig().window.Script("quit", ScriptedAnswer::Error("window_unavailable", "No window.", {}));
  world.root().RequestExit();
  ASSERT_TRUE(world.WaitForDialog(true));
  world.Click("exitDialogQuit");
  ASSERT_TRUE(TurnLoopUntil([&] { return world.Read("exitFailureMessage", "visible").toBool(); }));
  EXPECT_EQ(world.Read("exitFailureMessage", "text").toString(),
            QString::fromUtf8(kExitFailedText));
  EXPECT_EQ(world.QuitCalls(), 1u);
  world.rig().timers.Advance(kExitFailureMessageTime - 1ms);
  EXPECT_TRUE(world.Read("exitFailureMessage", "visible").toBool());
  world.rig().timers.Advance(1ms);
  EXPECT_FALSE(world.Read("exitFailureMessage", "visible").toBool());
  // The user may try again.
  world.root().RequestExit();
  ASSERT_TRUE(world.WaitForDialog(true));
  world.Click("exitDialogCancel");
  ASSERT_TRUE(world.WaitForTheEnd());
}

TEST_F(AppRootUiTest, FollowsTheControllersThemeWithAnimatedColours) {
  RootWorld world;
  ASSERT_TRUE(world.initialized());
  QObject* frame = world.Find("appFrame");
  ASSERT_NE(frame, nullptr);
  const auto background = [&](ui::Brightness brightness) {
    return QColor::fromRgba(ui::PaletteFor(brightness).background);
  };
  EXPECT_EQ(frame->property("color").value<QColor>(), background(ui::Brightness::kLight));
  world.Shoot("kivovpn_app_light.png");

  RunTask(world.controller().SetTheme(ThemeMode::kDark));
  EXPECT_TRUE(world.look().theme().dark());
  // Not at once: the colours pass through the 200 ms animation.
  EXPECT_NE(frame->property("color").value<QColor>(), background(ui::Brightness::kDark));
  ASSERT_TRUE(TurnLoopUntil(
      [&] { return frame->property("color").value<QColor>() == background(ui::Brightness::kDark); },
      2s));
  world.Shoot("kivovpn_app_dark.png");

  RunTask(world.controller().SetTheme(ThemeMode::kLight));
  ASSERT_TRUE(TurnLoopUntil(
      [&] {
        return frame->property("color").value<QColor>() == background(ui::Brightness::kLight);
      },
      2s));
}

TEST_F(AppRootUiTest, MirrorsForARightToLeftLanguage) {
  RootWorld world;
  ASSERT_TRUE(world.initialized());
  const auto alignment = [&] {
    return world.Read("pageTitle", "effectiveHorizontalAlignment").toInt();
  };
  EXPECT_EQ(world.Read("pageTitle", "text").toString(), "Connexion VPN");
  EXPECT_EQ(alignment(), Qt::AlignLeft);

  RunTask(world.controller().SetLanguage(AppLanguage::kArabic));
  EXPECT_TRUE(world.look().texts().rightToLeft());
  EXPECT_EQ(alignment(), Qt::AlignRight);
  world.Shoot("kivovpn_app_rtl.png");

  RunTask(world.controller().SetLanguage(AppLanguage::kFrench));
  EXPECT_EQ(alignment(), Qt::AlignLeft);
}

}  // namespace
}  // namespace kivovpn::app
