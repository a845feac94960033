#include "app/diagnostics/bridge/diagnostics_bridge.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/diagnostics/bridge/native_snapshot_answer.h"
#include "app/diagnostics/evidence/diagnostic_support.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr int64_t kSnapshotBudgetMs = 8000;
constexpr int kMaxSnapshotWaits = 80;
constexpr int kMaxLocalCalls = 40;
// The refusal of a diagnostics call while another broker call is pending.
constexpr char kRuntimeBusyCode[] = "runtime_status_unavailable";

// The broker answers pending while its own collection runs.
bool SnapshotPending(const Json& snapshot) {
  const auto runtime = snapshot.find("runtime");
  if (runtime == snapshot.end() || !runtime->is_object()) return false;
  const auto pending = runtime->find("collection_pending");
  return pending != runtime->end() && *pending == true;
}

// A finished snapshot that finds no runtime at all.
bool RuntimeAbsent(const Json& snapshot) {
  const auto runtime = snapshot.find("runtime");
  return runtime != snapshot.end() && runtime->is_object() &&
         runtime->value("presence", "") == "absent";
}

bool LocalPending(const codec::TypedValue& answer) {
  const codec::TypedValueMap* map = answer.AsMap();
  if (map == nullptr) return false;
  const auto pending = map->find(std::string_view("collection_pending"));
  return pending != map->end() && pending->second.AsBool() == true;
}

}  // namespace

QCoro::Task<Json> DiagnosticsBridge::ReadSnapshot() {
  const codec::TypedValue answer =
      co_await channels_.Invoke(kWindowsDiagnosticsChannel, "collectSnapshot");
  Json snapshot = ReadNativeSnapshotAnswer(answer);
  co_return snapshot;
}

QCoro::Task<Json> DiagnosticsBridge::CollectSnapshot() {
  const int64_t started = clock_.MonotonicMilliseconds();
  std::optional<Json> last_pending;
  std::optional<ChannelError> last_busy;
  for (int waits = 0;; ++waits) {
    std::optional<Json> snapshot;
    try {
      snapshot = co_await ReadSnapshot();
    } catch (const ChannelError& error) {
      // A poll refused because another broker call is pending (the health check's, a
      // resolution's) says nothing of the snapshot, the first poll's no more than a later one's:
      // it is polled again.
      if (error.code() != kRuntimeBusyCode) throw;
      last_busy = error;
    }
    if (snapshot && !SnapshotPending(*snapshot)) {
      // A runtime that was collecting, or busy with another call, earlier in this collection and
      // is absent now went away during it (a killed service): its engine is unknown, not absent.
      if ((last_pending || last_busy) && RuntimeAbsent(*snapshot)) {
        throw ChannelError("runtime_unavailable", "The VPN runtime went away during the snapshot.");
      }
      co_return std::move(*snapshot);
    }
    if (snapshot) last_pending = std::move(snapshot);
    if (clock_.MonotonicMilliseconds() - started >= kSnapshotBudgetMs ||
        waits >= kMaxSnapshotWaits) {
      // Giving up is no error once the broker answered: the last, still pending snapshot is the
      // answer. Refused throughout, the last refusal is.
      if (last_pending) co_return std::move(*last_pending);
      throw *last_busy;
    }
    co_await timers_.Sleep(kPollInterval);
  }
}

QCoro::Task<Json> DiagnosticsBridge::CollectLocalDiagnostics() {
  for (int call = 0; call < kMaxLocalCalls; ++call) {
    const codec::TypedValue answer =
        co_await channels_.Invoke(kWindowsDiagnosticsChannel, "collectLocalDiagnostics");
    if (answer.IsNull()) throw FormatError("Complete native diagnostics unavailable.");
    if (!LocalPending(answer)) {
      Json observation = DiagnosticSupport::NativeObservation(answer);
      co_return observation;
    }
    co_await timers_.Sleep(kPollInterval);
  }
  throw TransportFailure(FailureKind::kTimeout, "Complete native diagnostics still pending.");
}

}  // namespace kivovpn::app
