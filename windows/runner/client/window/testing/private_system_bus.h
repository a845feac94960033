// A message bus of the test's own standing in for the system bus, with a connection that owns
// logind's name and one that does not, so tests send PrepareForSleep as logind and as a stranger.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <filesystem>

namespace kivovpn::client::testing {

class PrivateSystemBus {
 public:
  PrivateSystemBus() = default;
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // Starts dbus-daemon on a socket in `folder` and connects both senders; false (with the reason)
  // when dbus-daemon is missing or does not come up.
  bool Start(const std::filesystem::path& folder, std::string& reason);
  // For DBUS_SYSTEM_BUS_ADDRESS.
  const QString& address() const { return address_; }

  // Each returns once the daemon has passed the signal on to its listeners.
  bool SendPrepareForSleepAsLogind(bool going_to_sleep);
  bool SendPrepareForSleepAsStranger(bool going_to_sleep);

 private:
  QProcess daemon_;
  QString address_;
};

}  // namespace kivovpn::client::testing
