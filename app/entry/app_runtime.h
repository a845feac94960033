// What the module keeps for its life: the channel client on the engine's messenger and the timer
// service. A QObject child of the engine's root item, so it goes when the engine goes.
#pragma once

#include <QObject>

#include "app/runtime/channel_client.h"
#include "app/runtime/qt_timer_service.h"

class QQuickItem;

namespace kivovpn::app {

class AppRuntime : public QObject {
  Q_OBJECT

 public:
  AppRuntime(engine::BinaryMessenger& messenger, QQuickItem& root_item);
  ~AppRuntime() override;
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  ChannelClient& channels() { return channels_; }
  TimerService& timers() { return timers_; }

 private:
  ChannelClient channels_;
  QtTimerService timers_;
};

}  // namespace kivovpn::app
