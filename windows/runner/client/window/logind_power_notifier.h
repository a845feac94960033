// The QObject that receives logind's PrepareForSleep signal on the system bus (its slot needs the
// meta-object compiler, hence a header of its own).
#pragma once

#include <QObject>

#include "windows/runner/client/window/power_notifier.h"

namespace kivovpn::client {

class LogindPowerNotifier final : public QObject, public PowerNotifier {
  Q_OBJECT

 public:
  LogindPowerNotifier() = default;
  ~LogindPowerNotifier() override;
  bool Start(PowerBroadcastHandler handler) override;

 private slots:
  void OnPrepareForSleep(bool going_to_sleep);

 private:
  PowerBroadcastHandler handler_;
  bool connected_ = false;
};

}  // namespace kivovpn::client
