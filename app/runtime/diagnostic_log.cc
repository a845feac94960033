/*
 * Forwards recording, observing and reading to one trace log, picked afresh on each call: the
 * installed one while the shared atomic pointer is set, otherwise the process's own, built on
 * first use. A failure is first turned into plain fields and then recorded like any other event.
 * Classifying a TLS failure touches no log.
 */
#include "app/runtime/diagnostic_log.h"

#include <atomic>

#include "app/runtime/failure_trace.h"
#include "app/runtime/trace_log.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::app {
namespace {

// Borrowed, not owned: nothing here deletes it, so an installed log must outlive every call that
// may still be using it.
std::atomic<TraceLog*> installed_log{nullptr};

std::optional<std::filesystem::path> UserTraceFile() {
  const platform::CallerToken self = platform::CallerToken::OfProcess();
  // Without a user there is no folder to name, so the log is built with no file path.
  if (self.IsEmpty()) return std::nullopt;
  return platform::SystemPaths::FromEnvironment().LocalAppData(self.uid()) / "KivoVPN" /
         "diagnostic.log";
}

// The process's own log lives to the process's end: lines recorded while other objects are
// destroyed at exit still find it.
TraceLog& ProcessLog() {
  static TraceLog* const log = new TraceLog(Clock::System(), UserTraceFile());
  return *log;
}

}  // namespace

TraceLog& DiagnosticLog::Instance() {
  if (TraceLog* log = installed_log.load(std::memory_order_acquire)) return *log;
  return ProcessLog();
}

TraceLog* DiagnosticLog::Install(TraceLog* log) {
  // Handing back the previous pointer lets the caller restore it later; the release half publishes
  // the log's contents to the acquiring load in Instance().
  return installed_log.exchange(log, std::memory_order_acq_rel);
}

void DiagnosticLog::Record(std::string_view area, std::string_view event,
                           const TraceFields& fields) {
  Instance().Record(area, event, fields);
}

void DiagnosticLog::RecordFailure(std::string_view area, std::exception_ptr failure,
                                  std::string_view event, const FailureTraceFields& fields) {
  Instance().Record(area, event, FailureTraceFieldsOf(std::move(failure), fields));
}

std::function<void()> DiagnosticLog::Observe(std::shared_ptr<const TraceObserver> observer) {
  return Instance().Observe(std::move(observer));
}

std::function<void()> DiagnosticLog::Observe(TraceObserver observer) {
  return Instance().Observe(std::move(observer));
}

std::vector<std::string> DiagnosticLog::RecentLines() { return Instance().RecentLines(); }

std::optional<std::filesystem::path> DiagnosticLog::FilePath() { return Instance().FilePath(); }

std::optional<std::string> DiagnosticLog::TlsFailureReason(std::string_view message,
                                                           std::string_view os_error_message) {
  return TlsFailureReasonOf(message, os_error_message);
}

}  // namespace kivovpn::app
