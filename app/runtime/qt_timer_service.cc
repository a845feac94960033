/*
 * Keeps heap-allocated QTimers in a map by id. Both kinds of timer go through Start, and firing
 * once, cancelling and destroying the service all end in Release, which silences a timer before
 * its deletion.
 */
#include "app/runtime/qt_timer_service.h"

#include <utility>

namespace kivovpn::app {
namespace {

// Disconnecting cuts the handler's captured `this`: the QTimer lives on until the loop deletes it,
// possibly after the service is gone.
void Release(QTimer* timer) {
  timer->stop();
  timer->disconnect();
  timer->deleteLater();
}

}  // namespace

QtTimerService::~QtTimerService() {
  for (auto& [id, timer] : timers_) Release(timer);
}

TimerId QtTimerService::SingleShot(std::chrono::milliseconds delay,
                                   std::function<void()> callback) {
  return Start(delay, true, std::move(callback));
}

TimerId QtTimerService::Periodic(std::chrono::milliseconds period, std::function<void()> callback) {
  return Start(period, false, std::move(callback));
}

// An id that has fired as a single shot, was cancelled or was never given out is ignored.
void QtTimerService::Cancel(TimerId id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  Release(found->second);
  timers_.erase(found);
}

TimerId QtTimerService::Start(std::chrono::milliseconds interval, bool single_shot,
                              std::function<void()> callback) {
  const TimerId id = next_id_++;
  auto* timer = new QTimer();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(single_shot);
  timer->setInterval(interval);
  QObject::connect(timer, &QTimer::timeout,
                   [this, id, single_shot, callback = std::move(callback)] {
                     // A copy: cancelling the timer inside the callback releases the connection's
                     // own.
                     const std::function<void()> run = callback;
                     // Forgotten before the callback runs, so cancelling this id from inside it
                     // does nothing.
                     if (single_shot) Cancel(id);
                     RunCallback(run);
                   });
  timers_.emplace(id, timer);
  timer->start();
  return id;
}

}  // namespace kivovpn::app
