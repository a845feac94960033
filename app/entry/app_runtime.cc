#include "app/entry/app_runtime.h"

#include <QQuickItem>

#include "app/runtime/diagnostic_log.h"
#include "app/runtime/suspended_tasks.h"

namespace kivovpn::app {

AppRuntime::AppRuntime(engine::BinaryMessenger& messenger, QQuickItem& root_item)
    : QObject(&root_item), channels_(messenger) {
  setObjectName(QStringLiteral("appRuntime"));
}

// The tasks still waiting for an answer go first, destroyed without being resumed while every
// object their frames refer to is still there; then what the module made on the runtime, the last
// made first, while the channels and timers it uses are still there; then the timers go before the
// channels, so no callback of theirs finds the channels gone.
AppRuntime::~AppRuntime() {
  EndSuspendedTasks();
  // A wait still known here is of a task some object holds: dropped unfinished by its holder, it
  // is never resumed nor freed. Traced with their count, so such a leak is seen.
  if (const int left = SuspendedWaitCount(); left > 0) {
    DiagnosticLog::Record("runtime", "tasks_left_waiting", {.count = left});
  }
  while (!children().isEmpty()) delete children().constLast();
}

}  // namespace kivovpn::app
