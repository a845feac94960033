// The module's timers: every delay, deadline and period goes through this one service, so the
// module runs on real Qt timers and its tests on virtual time (testing/virtual_timer_service.h).
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/runtime/cancel_signal.h"

namespace kivovpn::app {

using TimerId = uint64_t;

class TimerService {
 public:
  virtual ~TimerService() = default;

  // Ends after `delay`: true when the whole delay passed, false when `cancel` fired first and cut
  // it short.
  QCoro::Task<bool> Sleep(std::chrono::milliseconds delay,
                          std::optional<CancelSignal> cancel = std::nullopt);

  // `callback` runs once after `delay`, on its own turn of the event loop; a failure of it is
  // traced and dropped. Ids are never reused.
  virtual TimerId SingleShot(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
  // `callback` runs every `period` until the timer is cancelled.
  virtual TimerId Periodic(std::chrono::milliseconds period, std::function<void()> callback) = 0;
  // Nothing happens for an id that already ran out or is unknown.
  virtual void Cancel(TimerId id) = 0;

 protected:
  // Runs a timer's callback so that nothing it throws reaches the event loop.
  static void RunCallback(const std::function<void()>& callback);

 private:
  // A sleep cut short after the service is gone must not touch it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kivovpn::app
