// The support bundle of a complete diagnostic: the application's own trace and the desktop
// client's local snapshot, collected side by side, each failure kept as an unavailable record.
#include <algorithm>
#include <utility>
#include <vector>

#include "app/diagnostics/evidence/diagnostic_support.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/diagnostics/runs/bounded_step.h"
#include "app/diagnostics/trace/local_diagnostic_trace.h"
#include "app/model/iso_date_time.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"
#include "app/runtime/trace_line.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {
namespace {

// The error number is kept only when it fits an unsigned 32-bit value: 5 is recorded, while -1 or
// 4294967296 leaves the record with its status alone.
Json Unavailable(std::string_view status, std::optional<int64_t> windows_error = std::nullopt) {
  Json record = {{"status", status}, {"truncated", false}, {"discarded_lines", 0}};
  if (windows_error && *windows_error >= 0 && *windows_error <= 4294967295LL) {
    record["win32_error"] = *windows_error;
  }
  return record;
}

// Details that are not a map, or lack the key, give none, and the record is then written without
// an error number.
std::optional<int64_t> WindowsErrorOf(const ChannelError& error) {
  const codec::TypedValueMap* details = error.details().AsMap();
  if (details == nullptr) return std::nullopt;
  const auto found = details->find(codec::TypedValue(std::string("win32_error")));
  if (found == details->end()) return std::nullopt;
  return found->second.AsInt64();
}

// A failure becomes a record instead of an exception, so a lost trace does not cost the bundle its
// native half.
QCoro::Task<Json> ApplicationTrace(TimerService& timers) {
  Json trace;
  try {
    trace = co_await Bounded(timers, AppDiagnostics::kApplicationTraceBound,
                             LocalDiagnosticTrace::Collect(DiagnosticLog::RecentLines()));
  } catch (...) {
    // Bounded turns its own expiry into a time-out failure, which is how a slow collection is told
    // apart from a failed one here.
    trace = Unavailable(IsTimeout(std::current_exception()) ? "timeout" : "read_failed");
    trace["events"] = Json::array();
  }
  co_return trace;
}

QCoro::Task<Json> NativeCollection(TimerService& timers, DiagnosticsBridge& bridge) {
  Json native;
  try {
    Json observation = co_await Bounded(timers, AppDiagnostics::kLocalDiagnosticsBound,
                                        bridge.CollectLocalDiagnostics());
    // The collection record is copied out before the observation is moved below. An observation
    // that brings no such record still counts as collected, with status "ok".
    Json collection = observation.is_object() && observation.contains("collection")
                          ? observation["collection"]
                          : Unavailable("ok");
    native = {{"observation", std::move(observation)}, {"collection", std::move(collection)}};
  } catch (const ChannelError& error) {
    // This branch comes before the catch-all because only a channel error carries details from
    // which the Windows error can be read.
    native = {{"collection", Unavailable("unavailable", WindowsErrorOf(error))}};
  } catch (const FormatError&) {
    native = {{"collection", Unavailable("rejected")}};
  } catch (const Json::type_error&) {
    // JSON of an unexpected type counts as a rejected answer, just like a format error, and not as
    // an unreachable native side.
    native = {{"collection", Unavailable("rejected")}};
  } catch (...) {
    native = {{"collection",
               Unavailable(IsTimeout(std::current_exception()) ? "timeout" : "unavailable")}};
  }
  co_return native;
}

// Works on its own copy, so the caller's log keeps its events; the bundle carries them once, in
// the timeline.
Json WithoutEvents(Json log) {
  if (log.is_object()) log.erase("events");
  return log;
}

// A log without an event list, such as an unavailable record, adds nothing, and entries that are
// not objects are skipped.
void AppendSourced(std::vector<Json>& timeline, const Json& log, std::string_view source) {
  if (!log.is_object()) return;
  const auto events = log.find("events");
  if (events == log.end() || !events->is_array()) return;
  for (const Json& event : *events) {
    if (!event.is_object()) continue;
    Json sourced = {{"source", source}};
    for (const auto& [key, value] : event.items()) sourced[key] = value;
    timeline.push_back(std::move(sourced));
  }
}

std::optional<UtcInstant> TimeOf(const Json& event) {
  const auto found = event.find("timestamp");
  if (found == event.end() || !found->is_string()) return std::nullopt;
  return ParseIsoDateTime(found->get_ref<const std::string&>());
}

}  // namespace

QCoro::Task<Json> AppDiagnostics::CollectCompleteSupport(std::string report_status) {
  // Both start at once; each answers, never fails.
  QCoro::Task<Json> application = ApplicationTrace(timers_);
  QCoro::Task<Json> native_task = NativeCollection(timers_, bridge_);
  std::vector<QCoro::Task<Json>> both;
  both.push_back(std::move(application));
  both.push_back(std::move(native_task));
  // The results are read by position, so the order of the two pushes above decides which one is
  // the trace.
  std::vector<Json> collected = co_await WhenAll(std::move(both));
  const Json& trace = collected[0];
  const Json& native = collected[1];

  // `native` is const, and reading a missing key of a const JSON object with [] is undefined, so
  // presence is tested first. After a failed collection this is an empty object, and the lookups
  // below simply find nothing.
  const Json observation = native.contains("observation") && native["observation"].is_object()
                               ? native["observation"]
                               : Json::object();
  const Json native_log =
      observation.contains("native_log") && observation["native_log"].is_object()
          ? observation["native_log"]
          : Unavailable("unavailable");

  std::vector<Json> timeline;
  AppendSourced(timeline, trace, "application");
  AppendSourced(timeline, native_log, "native");
  // Events without a readable timestamp come first, since an empty optional sorts before any
  // value. Equal times are ordered by their JSON text, so the result does not depend on which log
  // was appended first.
  std::stable_sort(timeline.begin(), timeline.end(), [](const Json& a, const Json& b) {
    const std::optional<UtcInstant> at_a = TimeOf(a);
    const std::optional<UtcInstant> at_b = TimeOf(b);
    if (at_a != at_b) return at_a < at_b;
    return a.dump() < b.dump();
  });

  Json bundle = Json::object();
  bundle["schema_version"] = 1;
  bundle["collected_at"] = FormatTraceTime(clock_.UtcMicroseconds());
  // at() finds its key here because each path through NativeCollection sets "collection", the
  // failed ones included.
  bundle["collection"] = {{"report", report_status},
                          {"application_log", WithoutEvents(trace)},
                          {"native", native.at("collection")},
                          {"native_log", WithoutEvents(native_log)}};
  // Sections the observation lacks are left out of the bundle instead of being written as null.
  for (const char* key : {"environment", "service", "runtime"}) {
    if (observation.contains(key)) bundle[key] = observation[key];
  }
  bundle["timeline"] = std::move(timeline);
  // Nothing here catches, so an exception from this check reaches the caller, unlike the failures
  // of the two collections.
  Json checked = DiagnosticSupport::Validate(bundle);
  co_return checked;
}

}  // namespace kivovpn::app
