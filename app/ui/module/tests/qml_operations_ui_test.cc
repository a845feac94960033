// The controller's operations as QML awaits them: the value reaches `then`, a failure gives the
// operation's failure value and a trace instead of reaching QML or the event loop, and a QML
// warning fails the test that caused it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/account/browser_launcher.h"
#include "app/account/testing/local_service_client.h"
#include "app/core/qml_operation.h"
#include "app/runtime/completion.h"
#include "app/runtime/suspended_tasks.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/core/tests/healthy_desktop.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/ui/app_look.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app {

// Operations whose work fails or succeeds on demand, made the way the controller makes its own.
class ProbeOperations : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE QCoro::QmlTask fail() {
    return QmlOperation(
        *this, "qml_probe",
        []() -> QCoro::Task<bool> {
          throw std::runtime_error("the work failed");
          co_return true;
        }(),
        false);
  }
  // Ends once the test releases it.
  Q_INVOKABLE QCoro::QmlTask held() {
    return QmlOperation(
        *this, "qml_probe",
        [](Completion release) -> QCoro::Task<bool> {
          co_await release.Wait();
          co_return true;
        }(release_),
        false);
  }
  void Release() { release_.Complete(); }

  Q_INVOKABLE QCoro::QmlTask answer() {
    return QmlOperation(
        *this, "qml_probe", []() -> QCoro::Task<bool> { co_return true; }(), false);
  }

 private:
  Completion release_;
};

namespace {

using testing::ControllerTestRig;
using testing::LocalServiceForClient;
using testing::ScriptedChannelEnd;
using testing::TurnLoopUntil;

constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";

constexpr char kScreen[] = R"(
import QtQuick
import KivoVpn.App
QtObject {
    required property AppController controller
    required property QtObject probe
    property var results: []
    function record(name, value) { results = results.concat([name + "=" + value]) }
    function signIn(email, password) {
        controller.signIn(email, password).then(ok => record("signIn", ok))
    }
    function probeBoth() {
        probe.fail().then(value => record("fail", value))
        probe.answer().then(value => record("answer", value))
    }
    function signOut() { controller.signOut().then(value => record("signOut", value)) }
}
)";

// The controller over the desktop's scripted ends and the local account service, and the screen
// above on an engine with the application's module.
class QmlOperationsUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!application_) GTEST_SKIP();
    account_service::AccountState& state = service_.service().State();
    state.AddAccount({kEmail, kPassword, "Ada"});
    service_.Start();
    rig_ = std::make_unique<ControllerTestRig>(service_.ByName());
    url_launcher_.emplace(rig_->pair, kUrlLauncherChannel);
    desktop_.emplace(*rig_, *url_launcher_);
    look_ = std::make_unique<ui::AppLook>(engine_, [](std::exception_ptr) { ADD_FAILURE(); });
    QQmlComponent component(&engine_);
    component.setData(kScreen, QUrl(QStringLiteral("qrc:/QmlOperationsScreen.qml")));
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(rig_->controller.get())},
         {QStringLiteral("probe"), QVariant::fromValue<QObject*>(&probe_)}}));
    ASSERT_TRUE(object) << component.errorString().toStdString();
    screen_ = std::move(object);
  }

  void TearDown() override {
    if (!rig_) return;
    screen_.reset();
    desktop_->ReleaseHeld();
    TurnLoopUntil([] { return false; }, std::chrono::milliseconds(50));
    look_.reset();
    url_launcher_.reset();
    rig_.reset();
    desktop_.reset();
  }

  void Call(const char* function) {
    ASSERT_TRUE(QMetaObject::invokeMethod(screen_.get(), function)) << function;
  }
  void Call(const char* function, const QString& first, const QString& second) {
    ASSERT_TRUE(QMetaObject::invokeMethod(screen_.get(), function, Q_ARG(QVariant, first),
                                          Q_ARG(QVariant, second)))
        << function;
  }
  QStringList Results() const { return screen_->property("results").toStringList(); }
  bool WaitForResults(qsizetype count) {
    return TurnLoopUntil([&] { return Results().size() >= count; });
  }

  // Made before the members that need it.
  const bool application_ = engine::testing::RequireTestApplication() != nullptr;
  testing::RecordedTrace trace_;
  LocalServiceForClient service_;
  std::unique_ptr<ControllerTestRig> rig_;
  std::optional<ScriptedChannelEnd> url_launcher_;
  std::optional<testing::HealthyDesktop> desktop_;
  QQmlEngine engine_;
  std::unique_ptr<ui::AppLook> look_;
  ProbeOperations probe_;
  std::unique_ptr<QObject> screen_;
};

TEST_F(QmlOperationsUiTest, ThenReceivesTheSignInsResult) {
  Call("signIn", QString(kEmail), QStringLiteral("wrong horse"));
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(Results(), QStringList{"signIn=false"});
  EXPECT_FALSE(rig_->controller->profile().has_value());
  EXPECT_FALSE(rig_->controller->messageText().isEmpty());

  Call("signIn", QString(kEmail), QString(kPassword));
  ASSERT_TRUE(WaitForResults(2));
  EXPECT_EQ(Results().back(), QStringLiteral("signIn=true"));
  ASSERT_TRUE(rig_->controller->profile().has_value());
  EXPECT_EQ(rig_->controller->profile()->first_name, "Ada");

  // An operation without a value ends `then` with nothing.
  Call("signOut");
  ASSERT_TRUE(WaitForResults(3));
  EXPECT_EQ(Results().back(), QStringLiteral("signOut=undefined"));
  EXPECT_FALSE(rig_->controller->profile().has_value());
}

TEST_F(QmlOperationsUiTest, AFailureGivesTheFailureValueAndATrace) {
  Call("probeBoth");
  ASSERT_TRUE(WaitForResults(2));
  EXPECT_TRUE(Results().contains(QStringLiteral("fail=false")));
  EXPECT_TRUE(Results().contains(QStringLiteral("answer=true")));
  bool traced = false;
  for (const std::string& event : trace_.events()) {
    if (event.starts_with("qml_probe qml_call_failed")) traced = true;
  }
  EXPECT_TRUE(traced);
}

// Outside the fixture: gtest's failure checks take no locals.
void LoadAScreenThatReadsAnUnknownName() {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQml\nQtObject { property int width: missingName }",
                    QUrl(QStringLiteral("qrc:/WarningScreen.qml")));
  std::unique_ptr<QObject> object(component.create());
}

// A screen's engine can go while its operation still runs (the window closed, the runtime
// ending): the operation's end then calls nothing in it.
TEST(QmlOperationEnd, AfterItsEngineWentCallsNothing) {
  if (!engine::testing::RequireTestApplication()) GTEST_SKIP();
  ProbeOperations probe;
  {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(
        "import QtQml\nQtObject { required property QtObject probe\n"
        "  Component.onCompleted: probe.held().then(value => console.log(value)) }",
        QUrl(QStringLiteral("qrc:/HeldScreen.qml")));
    std::unique_ptr<QObject> screen(component.createWithInitialProperties(
        {{QStringLiteral("probe"), QVariant::fromValue<QObject*>(&probe)}}));
    ASSERT_TRUE(screen) << component.errorString().toStdString();
  }
  probe.Release();
  TurnLoopUntil([] { return false; }, std::chrono::milliseconds(50));
  // QML's continuation never ran; it ends, unresumed, with the runtime.
  EXPECT_GE(EndSuspendedTasks(), 1);
}

TEST(QmlWarnings, AWarningFailsTheRunningTest) {
  if (!engine::testing::RequireTestApplication()) GTEST_SKIP();
  EXPECT_NONFATAL_FAILURE(LoadAScreenThatReadsAnUnknownName(), "QML warning");
}

}  // namespace
}  // namespace kivovpn::app

#include "qml_operations_ui_test.moc"
