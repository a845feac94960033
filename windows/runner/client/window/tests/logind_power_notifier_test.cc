// logind's PrepareForSleep on a private bus standing in for the system bus: the owner of the
// logind name wakes the window, anyone else is not listened to, and no bus means no events.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <vector>

#include "windows/runner/client/window/power_notifier.h"
#include "windows/runner/client/window/testing/private_system_bus.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"

namespace kivovpn::client {
namespace {

void RequireApplication() {
  static int argc = 1;
  static char name[] = "logind_power_notifier_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own globals may be gone by the time statics are torn down.
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
}

TEST(LogindPowerNotifier, ResumeFromLogindBecomesAResumeBroadcast) {
  RequireApplication();
  platform::TempRoot root;
  testing::PrivateSystemBus bus;
  std::string reason;
  if (!bus.Start(root.path(), reason)) return platform::MissingPrerequisite(reason);
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());

  std::vector<uint32_t> broadcasts;
  auto notifier = CreateLogindPowerNotifier();
  ASSERT_TRUE(notifier->Start([&broadcasts](uint32_t code) { broadcasts.push_back(code); }));
  ASSERT_TRUE(bus.SendPrepareForSleepAsStranger(false));  // not logind: not listened to
  ASSERT_TRUE(bus.SendPrepareForSleepAsLogind(true));
  ASSERT_TRUE(bus.SendPrepareForSleepAsLogind(false));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (broadcasts.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_EQ(broadcasts, (std::vector<uint32_t>{kPowerSuspend, kPowerResumeAutomatic}));
}

TEST(LogindPowerNotifier, WithoutASystemBusThereAreNoEvents) {
  RequireApplication();
  platform::TempRoot root;
  qputenv("DBUS_SYSTEM_BUS_ADDRESS",
          QByteArray("unix:path=") + QByteArray::fromStdString((root.path() / "none").string()));
  auto notifier = CreateLogindPowerNotifier();
  EXPECT_FALSE(notifier->Start([](uint32_t) {}));
}

}  // namespace
}  // namespace kivovpn::client
