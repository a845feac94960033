#include "app/runtime/detach.h"

#include <exception>
#include <string>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {
namespace {

QCoro::Task<> RunToEnd(std::string area, QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    DiagnosticLog::RecordFailure(area, std::current_exception(), "detached_failed");
  }
}

}  // namespace

void Detach(std::string_view area, QCoro::Task<> task) {
  // Dropping the returned task does not end the coroutine: QCoro frees it when it finishes, or
  // the runtime's end destroys it while it still waits (EndSuspendedTasks).
  RunToEnd(std::string(area), std::move(task));
}

}  // namespace kivovpn::app
