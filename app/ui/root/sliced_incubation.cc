/*
 * Runs a zero-interval timer while objects are incubating, each timeout handing incubation one
 * bounded slice before the event loop gets its turn again.
 */
#include "app/ui/root/sliced_incubation.h"

#include <QTimerEvent>
#include <exception>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app::ui {

void SlicedIncubation::incubatingObjectCountChanged(int count) {
  if (count > 0 && !timer_.isActive()) timer_.start(0, Qt::PreciseTimer, this);
}

void SlicedIncubation::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId()) {
    QObject::timerEvent(event);
    return;
  }
  // A timer's turn: nothing may escape into the event loop.
  try {
    incubateFor(static_cast<int>(kSlice.count()));
  } catch (...) {
    DiagnosticLog::RecordFailure("root", std::current_exception(), "failed");
  }
  // Also reached after a caught failure, so the timer stops whenever nothing is left.
  if (incubatingObjectCount() == 0) timer_.stop();
}

}  // namespace kivovpn::app::ui
