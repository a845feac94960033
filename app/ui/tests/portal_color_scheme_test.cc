// The desktop portal's colour scheme read over a private session bus of the test's own, with a
// portal of the test's own on it: dark, light, no portal, and a change announced later.
#include "app/ui/portal_color_scheme_linux.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <chrono>
#include <functional>
#include <optional>

#include "windows/runner/client/window/testing/private_system_bus.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"

namespace kivovpn::app::ui {
namespace {

constexpr char kPortalConnection[] = "test-portal";
constexpr char kClientConnection[] = "test-portal-client";
constexpr char kStrangerConnection[] = "test-portal-stranger";

void RequireApplication() {
  static int argc = 1;
  static char name[] = "app_ui_portal_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own globals may be gone by the time statics are torn down.
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
}

bool TurnUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The settings interface of the portal as far as the colour scheme goes: Read answers the value
// wrapped twice, as the portal does.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  std::optional<uint32_t> color_scheme;
  int reads = 0;

 public slots:
  QDBusVariant Read(const QString& name_space, const QString& key, const QDBusMessage& message) {
    ++reads;
    if (name_space != "org.freedesktop.appearance" || key != "color-scheme" || !color_scheme) {
      message.setDelayedReply(true);
      QDBusConnection(kPortalConnection)
          .send(message.createErrorReply("org.freedesktop.portal.Error.NotFound",
                                         "Requested setting not found"));
      return {};
    }
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(*color_scheme))));
  }
};

bool SendSettingChanged(const char* connection, const QString& name_space, const QString& key,
                        const QVariant& value) {
  QDBusMessage signal = QDBusMessage::createSignal(
      "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
  signal << name_space << key << QVariant::fromValue(QDBusVariant(value));
  return QDBusConnection(connection).send(signal);
}

// Everything `sender` sent to the client before this call has been handled once it returns: the
// answer to a ping comes after them on the same connection.
void Flush(const char* sender) {
  const QDBusMessage ping =
      QDBusMessage::createMethodCall(QDBusConnection(sender).baseService(), "/",
                                     "org.freedesktop.DBus.Peer", "Ping");
  ASSERT_EQ(QDBusConnection(kClientConnection).call(ping).type(), QDBusMessage::ReplyMessage);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

class PortalColorSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireApplication();
    std::string reason;
    if (!bus_.Start(root_.path(), reason)) return platform::MissingPrerequisite(reason);
    started_ = QDBusConnection::connectToBus(bus_.address(), kPortalConnection).isConnected() &&
               QDBusConnection::connectToBus(bus_.address(), kClientConnection).isConnected() &&
               QDBusConnection::connectToBus(bus_.address(), kStrangerConnection).isConnected();
    ASSERT_TRUE(started_);
  }

  void TearDown() override {
    QDBusConnection::disconnectFromBus(kPortalConnection);
    QDBusConnection::disconnectFromBus(kClientConnection);
    QDBusConnection::disconnectFromBus(kStrangerConnection);
  }

  void ServePortal() {
    QDBusConnection portal(kPortalConnection);
    ASSERT_TRUE(portal.registerObject("/org/freedesktop/portal/desktop", &portal_,
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portal.registerService("org.freedesktop.portal.Desktop"));
  }

  platform::TempRoot root_;
  client::testing::PrivateSystemBus bus_;
  bool started_ = false;
  FakePortal portal_;
};

TEST_F(PortalColorSchemeTest, TheFirstReadingGivesTheScheme) {
  if (!started_) return;
  ServePortal();
  struct Case {
    std::optional<uint32_t> setting;
    bool dark;
  };
  const Case cases[] = {
      {1, true},              // prefers dark
      {2, false},             // prefers light
      {0, false},             // no preference
      {std::nullopt, false},  // a portal without the setting
  };
  for (const Case& c : cases) {
    portal_.color_scheme = c.setting;
    const int reads_before = portal_.reads;
    PortalColorScheme scheme{QDBusConnection(kClientConnection)};
    ASSERT_TRUE(TurnUntil([&] { return portal_.reads > reads_before; }));
    Flush(kPortalConnection);
    EXPECT_EQ(scheme.IsDark(), c.dark) << (c.setting ? *c.setting : 99);
  }
}

TEST_F(PortalColorSchemeTest, WithoutAPortalTheSchemeIsLight) {
  if (!started_) return;
  PortalColorScheme scheme{QDBusConnection(kClientConnection)};
  // The bus answers for the missing name: once that answer is in, the scheme is still light.
  Flush(kStrangerConnection);
  EXPECT_FALSE(scheme.IsDark());
  // No bus at all: nothing to read.
  PortalColorScheme without_bus{QDBusConnection("no-such-connection")};
  EXPECT_FALSE(without_bus.IsDark());
}

TEST_F(PortalColorSchemeTest, FollowsTheSettingAsThePortalAnnouncesIt) {
  if (!started_) return;
  portal_.color_scheme = 2;
  ServePortal();
  PortalColorScheme scheme{QDBusConnection(kClientConnection)};
  ASSERT_TRUE(TurnUntil([&] { return portal_.reads == 1; }));
  int changes = 0;
  QObject::connect(&scheme, &SystemColorScheme::Changed, [&changes] { ++changes; });

  // Another setting, or the scheme announced by someone not owning the portal's name: not heard.
  ASSERT_TRUE(SendSettingChanged(kPortalConnection, "org.freedesktop.appearance", "accent-color",
                                 QVariant::fromValue(uint32_t{1})));
  Flush(kPortalConnection);
  ASSERT_TRUE(SendSettingChanged(kStrangerConnection, "org.freedesktop.appearance", "color-scheme",
                                 QVariant::fromValue(uint32_t{1})));
  Flush(kStrangerConnection);
  EXPECT_FALSE(scheme.IsDark());
  EXPECT_EQ(changes, 0);
  ASSERT_TRUE(SendSettingChanged(kPortalConnection, "org.freedesktop.appearance", "color-scheme",
                                 QVariant::fromValue(uint32_t{1})));
  ASSERT_TRUE(TurnUntil([&] { return scheme.IsDark(); }));
  EXPECT_EQ(changes, 1);

  // A value of another type is no scheme we know: light.
  ASSERT_TRUE(SendSettingChanged(kPortalConnection, "org.freedesktop.appearance", "color-scheme",
                                 QVariant::fromValue(QString("dark"))));
  ASSERT_TRUE(TurnUntil([&] { return !scheme.IsDark(); }));
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace kivovpn::app::ui

#include "portal_color_scheme_test.moc"
