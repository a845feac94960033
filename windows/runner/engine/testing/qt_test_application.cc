#include "windows/runner/engine/testing/qt_test_application.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>

#include "windows/runner/platform/core/testing/test_prerequisite.h"

namespace kivovpn::engine::testing {
namespace {

QtMessageHandler previous_handler = nullptr;

// A QML warning is a fault of the screen under test (a missing member reads as undefined and
// nothing else says so): it fails the test that runs. Other messages pass on unchanged.
void FailOnQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg && IsQmlMessage(context, message)) {
    ADD_FAILURE() << "QML warning: " << message.toStdString();
  }
  if (previous_handler) previous_handler(type, context, message);
}

}  // namespace

bool IsQmlMessage(const QMessageLogContext& context, const QString& message) {
  const QString category = QString::fromLatin1(context.category ? context.category : "");
  return message.contains(QStringLiteral(".qml")) || message.contains(QStringLiteral("qrc:")) ||
         category.startsWith(QStringLiteral("qt.qml")) || category == QStringLiteral("qml") ||
         category == QStringLiteral("js");
}

QApplication* RequireTestApplication() {
  // Kept to the end of the process: destroyed among the static objects, after Qt's own have
  // gone, it would crash the exit of a passing test.
  static QApplication* application = nullptr;
  if (application) return application;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    platform::MissingPrerequisite("no X server for the Qt tests (xvfb-run missing)");
    return nullptr;
  }
  // The X server of the test, never another platform that would hide a missing one.
  qputenv("QT_QPA_PLATFORM", "xcb");
  static int argc = 1;
  static char name[] = "kivovpn-engine-test";
  static char* argv[] = {name, nullptr};
  application = new QApplication(argc, argv);
  previous_handler = qInstallMessageHandler(FailOnQmlWarnings);
  return application;
}

bool RunEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    const qint64 left = timeout.count() - elapsed.elapsed();
    if (left <= 0) return false;
    QEventLoop loop;
    QTimer::singleShot(std::min<qint64>(left, 10), &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void RunEventLoopFor(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

std::filesystem::path TestAppModulePath() { return KIVOVPN_ENGINE_TEST_APP; }
std::filesystem::path NoEntryModulePath() { return KIVOVPN_ENGINE_NO_ENTRY_MODULE; }

}  // namespace kivovpn::engine::testing
