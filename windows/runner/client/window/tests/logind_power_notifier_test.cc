// logind's PrepareForSleep on a private bus standing in for the system bus: the owner of the
// logind name wakes the window, anyone else is not listened to, and no bus means no events.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <thread>
#include <vector>

#include "windows/runner/client/window/power_notifier.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"

namespace kivovpn::client {
namespace {

QCoreApplication& Application() {
  static int argc = 1;
  static char name[] = "logind_power_notifier_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  return *application;
}

void SendPrepareForSleep(QDBusConnection& connection, bool going_to_sleep) {
  QDBusMessage signal = QDBusMessage::createSignal(
      "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
  signal << going_to_sleep;
  ASSERT_TRUE(connection.send(signal));
}

TEST(LogindPowerNotifier, ResumeFromLogindBecomesAResumeBroadcast) {
  Application();
  const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
  if (daemon.isEmpty()) return platform::MissingPrerequisite("dbus-daemon is not installed");
  platform::TempRoot root;
  const QString address =
      "unix:path=" + QString::fromStdString((root.path() / "system_bus").string());
  QProcess bus;
  bus.start(daemon, {"--session", "--nofork", "--nopidfile", "--address=" + address});
  ASSERT_TRUE(bus.waitForStarted());
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());

  QDBusConnection logind = QDBusConnection::connectToBus(address, "logind");
  for (int i = 0; i < 100 && !logind.isConnected(); ++i) {
    QDBusConnection::disconnectFromBus("logind");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logind = QDBusConnection::connectToBus(address, "logind");
  }
  ASSERT_TRUE(logind.isConnected());
  QDBusConnection stranger = QDBusConnection::connectToBus(address, "stranger");
  ASSERT_TRUE(stranger.isConnected());
  ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));

  std::vector<uint32_t> broadcasts;
  auto notifier = CreateLogindPowerNotifier();
  ASSERT_TRUE(notifier->Start([&broadcasts](uint32_t code) { broadcasts.push_back(code); }));

  SendPrepareForSleep(stranger, false);  // not logind: ignored
  SendPrepareForSleep(logind, true);
  SendPrepareForSleep(logind, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (broadcasts.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_EQ(broadcasts, (std::vector<uint32_t>{kPowerSuspend, kPowerResumeAutomatic}));
  notifier.reset();
  bus.kill();
  bus.waitForFinished();
}

TEST(LogindPowerNotifier, WithoutASystemBusThereAreNoEvents) {
  Application();
  platform::TempRoot root;
  qputenv("DBUS_SYSTEM_BUS_ADDRESS",
          QByteArray("unix:path=") + QByteArray::fromStdString((root.path() / "none").string()));
  auto notifier = CreateLogindPowerNotifier();
  EXPECT_FALSE(notifier->Start([](uint32_t) {}));
}

}  // namespace
}  // namespace kivovpn::client
