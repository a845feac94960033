// The timer service of the running module: real time on Qt's timers.
#pragma once

#include <QTimer>
#include <map>

#include "app/runtime/timer_service.h"

namespace kivovpn::app {

class QtTimerService final : public TimerService {
 public:
  QtTimerService() = default;
  ~QtTimerService() override;
  QtTimerService(const QtTimerService&) = delete;
  QtTimerService& operator=(const QtTimerService&) = delete;

  TimerId SingleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;
  TimerId Periodic(std::chrono::milliseconds period, std::function<void()> callback) override;
  void Cancel(TimerId id) override;

 private:
  TimerId Start(std::chrono::milliseconds interval, bool single_shot,
                std::function<void()> callback);

  TimerId next_id_ = 1;
  // Owned; released with deleteLater, since a timer may be cancelled from its own callback.
  std::map<TimerId, QTimer*> timers_;
};

}  // namespace kivovpn::app
