/*
 * Moves the blocking trace collection off the calling thread and hands its JSON back through a
 * coroutine.
 */
#include "app/diagnostics/trace/local_diagnostic_trace.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

#include "app/diagnostics/trace/local_trace_collection.h"
#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {

QCoro::Task<Json> LocalDiagnosticTrace::Collect(std::vector<std::string> recent_lines) {
  std::optional<std::filesystem::path> log_path = DiagnosticLog::FilePath();
  Json result = co_await Collect(std::move(log_path), std::move(recent_lines));
  co_return result;
}

QCoro::Task<Json> LocalDiagnosticTrace::Collect(std::optional<std::filesystem::path> log_path,
                                                std::vector<std::string> recent_lines) {
  // The lambda owns both values by move, so the worker never refers to the caller's data, even
  // while the coroutine is suspended.
  QFuture<Json> collecting =
      QtConcurrent::run([log_path = std::move(log_path), lines = std::move(recent_lines)] {
        return CollectLocalTrace(log_path, lines);
      });
  // Awaiting the future suspends the coroutine without blocking the thread.
  Json result = co_await collecting;
  co_return result;
}

}  // namespace kivovpn::app
