/*
 * Turns each queue operation into a method name and an argument map and sends it over the store
 * channel. The operations pass through Call, which puts a new completion into `last_` and gives
 * the one before it to CallAfter to wait on. QCoro tasks start at once, so an operation has its
 * place in the queue as soon as it is called, even if its task is awaited later. An error from the
 * channel reaches the caller that awaits the operation, while the next call goes ahead regardless.
 */
#include "app/diagnostics/queue/diagnostics_store.h"

#include <utility>
#include <vector>

#include "app/diagnostics/queue/diagnostics_store_state.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// 24 × 60 × 60 × 1000 milliseconds.
constexpr int64_t kDayMs = 86'400'000;

// An absent time travels as an explicit null, so its key is still present in the map.
TypedValue TimeOrNull(const std::optional<UtcInstant>& time) {
  return time ? TypedValue(ToChannelMilliseconds(*time)) : TypedValue();
}

// Completes `done` on every path, so one failed call never holds up the next.
struct CompleteOnExit {
  // Shares its state with the copy kept in `last_`, which is how completing it here wakes the call
  // queued behind.
  Completion done;
  ~CompleteOnExit() { done.Complete(); }
};

}  // namespace

QCoro::Task<TypedValue> DiagnosticsStore::Call(std::string method, TypedValueMap arguments) {
  // The queue position is taken here, synchronously, whatever the caller does next.
  Completion previous = last_;
  // With calls A, B and C made in a row, B waits on A's completion and C on B's. The very first
  // call waits on the one the constructor already completed.
  Completion done;
  last_ = done;
  return CallAfter(std::move(previous), std::move(done), std::move(method), std::move(arguments));
}

QCoro::Task<TypedValue> DiagnosticsStore::CallAfter(Completion previous, Completion done,
                                                    std::string method, TypedValueMap arguments) {
  // Built before the first wait, so the completion is also reached when Invoke throws. Without it,
  // every later call would wait forever.
  const CompleteOnExit complete{done};
  // The previous call's outcome is its own caller's business.
  try {
    co_await previous.Wait();
  } catch (...) {
  }
  TypedValue reply = co_await channels_.Invoke(kDiagnosticsStoreChannel, std::move(method),
                                               TypedValue(std::move(arguments)));
  co_return reply;
}

QCoro::Task<TypedValue> DiagnosticsStore::ReadState(int64_t generation) {
  TypedValueMap arguments{{"generation", generation}};
  return Call("readState", std::move(arguments));
}

// No account is sent as null, not left out.
QCoro::Task<> DiagnosticsStore::BindSession(std::optional<std::string> account_id,
                                            int64_t generation, bool purge_previous) {
  TypedValueMap arguments{
      {"account_id", account_id ? TypedValue(std::move(*account_id)) : TypedValue()},
      {"generation", generation},
      {"purge_previous", purge_previous}};
  co_await Call("bindSession", std::move(arguments));
}

QCoro::Task<> DiagnosticsStore::SetConsent(bool enabled, int64_t generation) {
  TypedValueMap arguments{
      {"generation", generation}, {"enabled", enabled}, {"notice_version", int64_t{1}}};
  co_await Call("setConsent", std::move(arguments));
}

QCoro::Task<> DiagnosticsStore::Enqueue(int64_t generation, FrozenDiagnosticReport report) {
  // Expiry is derived from the rounded value, so the two differ by exactly one day: 1'000 gives
  // 86'401'000. ReadReport later compares the stored creation time with the body's through the
  // same conversion, so both sides must keep using it.
  const int64_t created_at = ToChannelMilliseconds(report.created_at());
  const std::span<const uint8_t> body = report.body();
  TypedValueMap arguments{{"generation", generation},
                          {"report_id", report.report_id()},
                          {"body", std::vector<uint8_t>(body.begin(), body.end())},
                          {"created_at", created_at},
                          {"expires_at", created_at + kDayMs},
                          {"manual", report.manual()},
                          {"attempts", int64_t{0}},
                          {"automatic_attempts", int64_t{0}},
                          {"next_attempt_at", TypedValue()},
                          {"paused_for_auth", false},
                          {"terminal_code", TypedValue()}};
  co_await Call("enqueue", std::move(arguments));
}

// Sends only the time and kind of the attempt; no counter goes along.
QCoro::Task<> DiagnosticsStore::MarkAttempt(UtcInstant at, bool automatic, int64_t generation,
                                            std::string report_id) {
  TypedValueMap arguments{{"generation", generation},
                          {"report_id", std::move(report_id)},
                          {"at", ToChannelMilliseconds(at)},
                          {"automatic", automatic}};
  co_await Call("markAttempt", std::move(arguments));
}

QCoro::Task<> DiagnosticsStore::UpdateReport(int64_t generation, std::string report_id,
                                             DiagnosticReportUpdate update) {
  TypedValueMap arguments{
      {"generation", generation},
      {"report_id", std::move(report_id)},
      {"next_attempt_at", TimeOrNull(update.next_attempt_at)},
      {"account_retry_after", TimeOrNull(update.account_retry_after)},
      {"paused_for_auth", update.paused_for_auth},
      {"terminal_code",
       update.terminal_code ? TypedValue(std::move(*update.terminal_code)) : TypedValue()}};
  co_await Call("updateReport", std::move(arguments));
}

QCoro::Task<> DiagnosticsStore::Remove(int64_t generation, std::string report_id) {
  TypedValueMap arguments{{"generation", generation}, {"report_id", std::move(report_id)}};
  co_await Call("remove", std::move(arguments));
}

}  // namespace kivovpn::app
