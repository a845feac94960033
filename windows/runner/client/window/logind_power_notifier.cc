/*
 * Passes logind's sleep signal on as power broadcast codes. Start stores the handler and
 * subscribes on the system bus, the slot translates each signal, and the destructor ends the
 * subscription.
 */
#include "windows/runner/client/window/logind_power_notifier.h"

#include <QDBusConnection>

namespace kivovpn::client {
namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPrepareForSleep = QStringLiteral("PrepareForSleep");

}  // namespace

LogindPowerNotifier::~LogindPowerNotifier() {
  if (connected_) {
    // The arguments must match those given to connect in Start, or the subscription is not found.
    QDBusConnection::systemBus().disconnect(kLogindService, kLogindPath, kLogindManager,
                                            kPrepareForSleep, this,
                                            SLOT(OnPrepareForSleep(bool)));
  }
}

bool LogindPowerNotifier::Start(PowerBroadcastHandler handler) {
  QDBusConnection bus = QDBusConnection::systemBus();
  // A second Start after a successful one is refused and leaves the first handler in place.
  if (connected_ || !bus.isConnected()) return false;
  // Stored before subscribing, so no signal finds the handler unset.
  handler_ = std::move(handler);
  connected_ = bus.connect(kLogindService, kLogindPath, kLogindManager, kPrepareForSleep, this,
                           SLOT(OnPrepareForSleep(bool)));
  return connected_;
}

void LogindPowerNotifier::OnPrepareForSleep(bool going_to_sleep) {
  if (handler_) handler_(PowerBroadcastFromPrepareForSleep(going_to_sleep));
}

std::unique_ptr<PowerNotifier> CreateLogindPowerNotifier() {
  return std::make_unique<LogindPowerNotifier>();
}

}  // namespace kivovpn::client
