/*
 * Rebuilds Windows-side evidence as new JSON that holds just the members that pass their checks. A
 * local snapshot is read section by section, and a failed section is counted instead of ending the
 * read. A support bundle is read strictly, so one broken rule refuses the whole. Both paths share
 * the section checks and SanitizeNativeEvent, which answers with nothing instead of throwing: the
 * native log can then count a bad event where a timeline refuses the bundle.
 */
#include "app/diagnostics/evidence/diagnostic_support.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "app/diagnostics/evidence/channel_json.h"
#include "app/diagnostics/evidence/native_evidence_words.h"
#include "app/diagnostics/evidence/support_checks.h"
#include "app/diagnostics/trace/trace_event.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using namespace support_checks;

// Bounds both a log's own count on input and the sum NativeLog writes back, so that sum would pass
// Log again.
constexpr int64_t kMaxDiscardedLines = 1000000;
// Applied to the list as it arrives, before bad events are dropped: 129 events refuse the whole
// log even if some would not have been kept.
constexpr size_t kMaxNativeEvents = 128;
constexpr size_t kMaxTimelineItems = 1152;

// Shared by all threads of the process. Relaxed order is enough because no other data is published
// through it.
std::atomic<uint64_t> oversized_native_events{0};

constexpr std::array<std::string_view, 3> kInstallationModes = {"installed", "portable",
                                                                "unavailable"};
constexpr std::array<std::string_view, 9> kServiceStates = {
    "absent",  "unknown",          "stopped",       "start_pending", "stop_pending",
    "running", "continue_pending", "pause_pending", "paused"};
constexpr std::array<std::string_view, 4> kQueryStages = {"scm_open", "service_open",
                                                          "service_status", "completed"};
constexpr std::array<std::string_view, 3> kPresences = {"present", "absent", "unknown"};
constexpr std::array<std::string_view, 6> kLogStatuses = {"ok",       "absent",  "read_failed",
                                                          "rejected", "timeout", "unavailable"};
constexpr std::array<std::string_view, 5> kReportStatuses = {"ok", "failed", "not_run", "cancelled",
                                                             "busy"};
// A set of one lets Required check the name by the same path as the state and the query stage.
constexpr std::array<std::string_view, 1> kServiceNames = {"KivoVPNService"};

// A required member, a text in `allowed`, copied to `out`.
void Required(const Json& object, std::string_view key, std::span<const std::string_view> allowed,
              Json& out) {
  const Json* value = Given(object, key);
  if (value == nullptr) Refuse();
  // The right side is evaluated first, so a refused value leaves no empty member behind in out.
  out[std::string(key)] = Enum(*value, allowed);
}

// Each member is optional, so an empty object passes and yields an empty one. A name outside the
// list refuses even when its value is null.
Json Environment(const Json& value) {
  const Json& object = Map(value);
  Keys(object, {"installation_mode", "service_executable_present", "runtime_executable_present",
                "win32_error", "binary_version"});
  Json out = Json::object();
  if (const Json* mode = Given(object, "installation_mode")) {
    out["installation_mode"] = Enum(*mode, kInstallationModes);
  }
  BoolFields(object, {"service_executable_present", "runtime_executable_present"}, out);
  IntFields(object, {"win32_error"}, out);
  Version(object, out);
  return out;
}

// Name, state and query stage must be given; the numbers, flags and version are copied when given
// and left out otherwise.
Json Service(const Json& value) {
  const Json& object = Map(value);
  Keys(object, {"name", "state", "query_stage", "win32_error", "win32_exit_code",
                "service_exit_code", "configuration_win32_error", "process_present",
                "service_binary_matches_application", "binary_version"});
  Json out = Json::object();
  Required(object, "name", kServiceNames, out);
  Required(object, "state", kServiceStates, out);
  Required(object, "query_stage", kQueryStages, out);
  IntFields(object,
            {"win32_error", "win32_exit_code", "service_exit_code", "configuration_win32_error"},
            out);
  BoolFields(object, {"process_present", "service_binary_matches_application"}, out);
  Version(object, out);
  return out;
}

Json Runtime(const Json& value) {
  const Json& object = Map(value);
  Keys(object, {"presence", "detection_failed", "win32_error"});
  Json out = Json::object();
  Required(object, "presence", kPresences, out);
  BoolFields(object, {"detection_failed"}, out);
  IntFields(object, {"win32_error"}, out);
  return out;
}

// A log summary; its events, where they are allowed, are the caller's to read.
Json Log(const Json& value, bool allow_events) {
  const Json& object = Map(value);
  // Validate passes false, so a bundle's log summary that still has events is refused for an
  // unknown key.
  if (allow_events) {
    Keys(object, {"status", "truncated", "discarded_lines", "win32_error", "events"});
  } else {
    Keys(object, {"status", "truncated", "discarded_lines", "win32_error"});
  }
  Json out = Json::object();
  Required(object, "status", kLogStatuses, out);
  // Unlike in BoolFields, an absent or null flag is refused here, not skipped; discarded_lines
  // below is required in the same way.
  const Json* truncated = Given(object, "truncated");
  if (truncated == nullptr || !truncated->is_boolean()) Refuse();
  out["truncated"] = *truncated;
  const Json* discarded = Given(object, "discarded_lines");
  if (discarded == nullptr || !IsIntIn(*discarded, kMaxDiscardedLines)) Refuse();
  out["discarded_lines"] = *discarded;
  IntFields(object, {"win32_error"}, out);
  return out;
}

// Cleans the events first, then reads the summary through Log and adds the dropped events to its
// count. A bad event costs only itself, but a bad summary throws and loses the whole log, which
// NativeObservation then replaces.
Json NativeLog(const Json& value) {
  const Json& object = Map(value);
  const Json* events = Given(object, "events");
  if (events == nullptr || !events->is_array() || events->size() > kMaxNativeEvents) Refuse();
  Json cleaned = Json::array();
  int64_t dropped = 0;
  for (const Json& event : *events) {
    std::optional<Json> kept = DiagnosticSupport::SanitizeNativeEvent(event);
    if (kept) {
      cleaned.push_back(std::move(*kept));
    } else {
      ++dropped;
      // Only width is counted here; an event dropped for a bad time or an unknown name raises
      // dropped alone. The count stays raised even if Log refuses the summary afterwards.
      if (event.is_object() && event.size() > kMaxMembers) {
        oversized_native_events.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  Json out = Log(object, true);
  // Log has already held the first number to 0..1000000 and dropped is at most 128, so the sum
  // cannot overflow. 40 discarded lines and 3 dropped events give 43; 999999 and 3 are held at
  // 1000000.
  out["discarded_lines"] =
      std::clamp<int64_t>(out["discarded_lines"].get<int64_t>() + dropped, 0, kMaxDiscardedLines);
  out["events"] = std::move(cleaned);
  return out;
}

// Has the same four members as a log that was read, so a reader finds an events array either way.
// The count is fixed at 1, whatever the refused log held.
Json RejectedNativeLog() {
  return Json{{"status", "rejected"},
              {"truncated", false},
              {"discarded_lines", 1},
              {"events", Json::array()}};
}

// Decides one member by its key and value together. A key that no branch matches is not kept, so a
// new kind of member stays out until a branch here or the numeric key table admits it.
bool KeepNativeMember(std::string_view key, const Json& value) {
  const auto text = [&value]() -> std::string_view {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                             : std::string_view();
  };
  // This key alone takes either a number or a word: both 5 and "none" pass.
  if (key == "code") {
    return IsIntIn(value, kMaxUint32) || (value.is_string() && IsNativeCodeWord(text()));
  }
  if (IsNativeNumericKey(key)) return IsIntIn(value, kMaxUint32);
  if (key == "stage") return value.is_string() && IsNativeStageWord(text());
  if (key == "first_error" || key == "last_error" || key == "failure_before_stop") {
    return value.is_string() && IsNativeCodeWord(text());
  }
  if (key == "first_failed_action" || key == "last_action") {
    return value.is_string() && IsNativeNetworkStep(text());
  }
  if (key == "last_event") return value.is_string() && IsNativeLastEvent(text());
  return false;
}

// One timeline item: its source, then its members as the source's cleaning keeps them, all of
// them or the bundle is refused.
Json TimelineItem(const Json& value) {
  const Json& item = Map(value);
  const Json* timestamp = Given(item, "timestamp");
  if (timestamp == nullptr || !IsTimestamp(*timestamp)) Refuse();
  const Json* source = Given(item, "source");
  if (source == nullptr || !source->is_string()) Refuse();
  // The cleaners get the item without source, which is put back at the end, so the size comparison
  // below counts like with like.
  Json rest = item;
  rest.erase("source");
  std::optional<Json> cleaned;
  if (*source == "application") {
    cleaned = SanitizeTraceEvent(rest);
  } else if (*source == "native") {
    cleaned = DiagnosticSupport::SanitizeNativeEvent(rest);
  } else {
    Refuse();
  }
  // A cleaner may drop members quietly, and a smaller result gives that away. A native item with
  // timestamp, area, event and one unknown key has 4 members in rest and 3 in cleaned, so the
  // bundle is refused.
  if (!cleaned || cleaned->size() != rest.size()) Refuse();
  Json out = Json::object();
  out["source"] = *source;
  for (auto& [key, member] : cleaned->items()) out[key] = std::move(member);
  return out;
}

}  // namespace

Json DiagnosticSupport::NativeObservation(const Json& local_snapshot) {
  const Json& snapshot = Map(local_snapshot);
  const Json* schema = Given(snapshot, "schema_version");
  // IsIntIn lets 0 through as well as 1, so the comparison with 1 is still needed.
  if (schema == nullptr || !IsIntIn(*schema, 1) || *schema != 1) Refuse();
  const Json* pending = Given(snapshot, "collection_pending");
  if (pending != nullptr && *pending == true) Refuse();

  Json observation = Json::object();
  observation["schema_version"] = 1;
  // Counts failed sections and a bad collection_error, so it ends between 0 and 5. Single events
  // dropped from the native log do not count here.
  int64_t failures = 0;
  // A missing section fails like a malformed one. It is left out of the observation, except
  // native_log, which gets the rejected log and so is present in every observation. Exceptions
  // other than FormatError pass through.
  const auto section = [&](std::string_view key, Json (*check)(const Json&)) {
    try {
      const Json* value = Given(snapshot, key);
      if (value == nullptr) Refuse();
      observation[std::string(key)] = check(*value);
    } catch (const FormatError&) {
      ++failures;
      if (key == "native_log") observation["native_log"] = RejectedNativeLog();
    }
  };
  section("environment", Environment);
  section("service", Service);
  section("runtime", Runtime);
  section("native_log", NativeLog);

  // Read into an object of its own because the value is passed on under another name, win32_error.
  // A value outside 0..4294967295 counts as a failure and is not passed on.
  Json collection_error = Json::object();
  try {
    IntFields(snapshot, {"collection_error"}, collection_error);
  } catch (const FormatError&) {
    ++failures;
    collection_error = Json::object();
  }
  const bool read_failed = collection_error.contains("collection_error");
  Json collection = Json::object();
  // A given error number wins over failed sections, even when it is 0. With collection_error 5 and
  // two failures the result is read_failed, discarded_lines 2 and win32_error 5; without the error
  // number it is rejected and 2.
  collection["status"] = read_failed ? "read_failed" : failures == 0 ? "ok" : "rejected";
  collection["truncated"] = false;
  collection["discarded_lines"] = failures;
  if (read_failed) collection["win32_error"] = collection_error["collection_error"];
  observation["collection"] = std::move(collection);
  return observation;
}

Json DiagnosticSupport::NativeObservation(const codec::TypedValue& local_snapshot) {
  // The width is checked before the conversion, so too wide a map is refused without being
  // converted. A value that cannot become JSON refuses the whole snapshot, not one section.
  if (!local_snapshot.IsMap() || local_snapshot.AsMap()->size() > kMaxMembers) Refuse();
  const std::optional<Json> snapshot = ChannelValueToJson(local_snapshot);
  if (!snapshot) Refuse();
  return NativeObservation(*snapshot);
}

std::optional<Json> DiagnosticSupport::SanitizeNativeEvent(const Json& value) {
  // The width counts members whether or not they would be kept, so an event with 41 is lost even
  // if the loop below would drop most of them.
  if (!value.is_object() || value.size() > kMaxMembers) return std::nullopt;
  const Json* timestamp = Given(value, "timestamp");
  const Json* area = Given(value, "area");
  const Json* event = Given(value, "event");
  // The type tests must stay ahead of the get_ref calls, which need a string. Area and event are
  // looked up as a pair, so both must be known together.
  if (timestamp == nullptr || !IsTimestamp(*timestamp) || area == nullptr || !area->is_string() ||
      event == nullptr || !event->is_string() ||
      !IsNativeEvent(area->get_ref<const std::string&>(), event->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  Json out = Json::object();
  out["timestamp"] = *timestamp;
  out["area"] = *area;
  out["event"] = *event;
  for (const auto& [key, member] : value.items()) {
    if (key == "timestamp" || key == "area" || key == "event") continue;
    if (KeepNativeMember(key, member)) out[key] = member;
  }
  return out;
}

uint64_t DiagnosticSupport::OversizedNativeEventsDropped() {
  return oversized_native_events.load(std::memory_order_relaxed);
}

// The first broken rule throws, so a partly checked bundle is never returned. Environment, service
// and runtime may be absent or null and are then left out; the other top-level members are
// required.
Json DiagnosticSupport::Validate(const Json& value) {
  const Json& bundle = Map(value);
  Keys(bundle, {"schema_version", "collected_at", "collection", "environment", "service", "runtime",
                "timeline"});
  const Json* schema = Given(bundle, "schema_version");
  if (schema == nullptr || !IsIntIn(*schema, 1) || *schema != 1) Refuse();
  const Json* collected_at = Given(bundle, "collected_at");
  if (collected_at == nullptr || !IsTimestamp(*collected_at)) Refuse();

  const Json* collection_value = Given(bundle, "collection");
  if (collection_value == nullptr) Refuse();
  const Json& collection = Map(*collection_value);
  Keys(collection, {"application_log", "native", "native_log", "report"});
  Json checked_collection = Json::object();
  if (const Json* report = Given(collection, "report")) {
    checked_collection["report"] = Enum(*report, kReportStatuses);
  }
  // The report status above is optional, but each of these three summaries must be given.
  for (const std::string_view key : {"application_log", "native", "native_log"}) {
    const Json* summary = Given(collection, key);
    if (summary == nullptr) Refuse();
    checked_collection[std::string(key)] = Log(*summary, false);
  }

  Json out = Json::object();
  out["schema_version"] = 1;
  out["collected_at"] = *collected_at;
  out["collection"] = std::move(checked_collection);
  if (const Json* environment = Given(bundle, "environment")) {
    out["environment"] = Environment(*environment);
  }
  if (const Json* service = Given(bundle, "service")) out["service"] = Service(*service);
  if (const Json* runtime = Given(bundle, "runtime")) out["runtime"] = Runtime(*runtime);

  const Json* timeline = Given(bundle, "timeline");
  // The length is checked before any item is read, so a timeline that is too long is refused, not
  // cut.
  if (timeline == nullptr || !timeline->is_array() || timeline->size() > kMaxTimelineItems) {
    Refuse();
  }
  Json items = Json::array();
  for (const Json& item : *timeline) items.push_back(TimelineItem(item));
  out["timeline"] = std::move(items);
  return out;
}

}  // namespace kivovpn::app
