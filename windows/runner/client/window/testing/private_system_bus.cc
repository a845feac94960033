#include "windows/runner/client/window/testing/private_system_bus.h"

#include <QDBusMessage>
#include <QStandardPaths>
#include <chrono>
#include <thread>

namespace kivovpn::client::testing {
namespace {

constexpr char kLogindConnection[] = "test-logind";
constexpr char kStrangerConnection[] = "test-stranger";

// Returns once the daemon has passed the signal on: the daemon handles one sender's messages in
// order, so its answer to a later ping means the signal already sits with every listener. Signals
// from the two senders then reach a listener in the order the test sent them.
bool SendPrepareForSleep(const char* connection_name, bool going_to_sleep) {
  QDBusConnection connection(connection_name);
  QDBusMessage signal = QDBusMessage::createSignal(
      "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
  signal << going_to_sleep;
  if (!connection.send(signal)) return false;
  const QDBusMessage ping = QDBusMessage::createMethodCall(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping");
  return connection.call(ping).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

PrivateSystemBus::~PrivateSystemBus() {
  QDBusConnection::disconnectFromBus(kLogindConnection);
  QDBusConnection::disconnectFromBus(kStrangerConnection);
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.kill();
    daemon_.waitForFinished();
  }
}

bool PrivateSystemBus::Start(const std::filesystem::path& folder, std::string& reason) {
  const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
  if (daemon.isEmpty()) {
    reason = "dbus-daemon is not installed";
    return false;
  }
  address_ = "unix:path=" + QString::fromStdString((folder / "system_bus").string());
  daemon_.start(daemon, {"--session", "--nofork", "--nopidfile", "--address=" + address_});
  if (!daemon_.waitForStarted()) {
    reason = "dbus-daemon did not start";
    return false;
  }
  // The socket appears once the daemon listens.
  for (int i = 0; i < 200; ++i) {
    if (QDBusConnection::connectToBus(address_, kLogindConnection).isConnected()) break;
    QDBusConnection::disconnectFromBus(kLogindConnection);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  QDBusConnection logind(kLogindConnection);
  if (!logind.isConnected() ||
      !QDBusConnection::connectToBus(address_, kStrangerConnection).isConnected() ||
      !logind.registerService("org.freedesktop.login1")) {
    reason = "the private bus did not answer";
    return false;
  }
  return true;
}

bool PrivateSystemBus::SendPrepareForSleepAsLogind(bool going_to_sleep) {
  return SendPrepareForSleep(kLogindConnection, going_to_sleep);
}

bool PrivateSystemBus::SendPrepareForSleepAsStranger(bool going_to_sleep) {
  return SendPrepareForSleep(kStrangerConnection, going_to_sleep);
}

}  // namespace kivovpn::client::testing
