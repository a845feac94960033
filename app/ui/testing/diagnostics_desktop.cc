/*
 * Answers the diagnostics channels of a scene from a map of reports kept in memory under their
 * report ids. Each scripted store method that touches reports takes its arguments as a map and
 * reads or changes that shared map when it is called, so what one call queues the next readState
 * returns. The handlers capture the store's this, so the store must stay at one address for as
 * long as its channel end may call them.
 */
#include "app/ui/testing/diagnostics_desktop.h"

#include <utility>

#include "app/diagnostics/bridge/diagnostics_bridge.h"
#include "app/diagnostics/queue/diagnostics_store.h"

namespace kivovpn::app::testing {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

// Lets a handler take a map and return a plain value: arguments that are not a map reach it as an
// empty one, and its result goes out as a successful answer.
ScriptedAnswer Computed(std::function<TypedValue(const TypedValueMap&)> answer) {
  return ScriptedAnswer::Computed([answer = std::move(answer)](const TypedValue& arguments) {
    const TypedValueMap* map = arguments.AsMap();
    return ScriptedAnswer::Value(answer(map != nullptr ? *map : TypedValueMap{}));
  });
}

// An id that is missing or not a string gives an empty string instead of failing the call.
std::string Id(const TypedValueMap& arguments) {
  const auto found = arguments.find(TypedValue("report_id"));
  const std::string* id = found != arguments.end() ? found->second.AsString() : nullptr;
  return id != nullptr ? *id : std::string();
}

}  // namespace

MemoryStore::MemoryStore(engine::MessengerPair& pair) : end_(pair, kDiagnosticsStoreChannel) {
  // These calls succeed without changing anything here; consent stays as readState gives it, off.
  for (const char* method : {"bindSession", "clear", "setConsent"}) {
    end_.Script(method, ScriptedAnswer::Value(TypedValue()));
  }
  end_.Script("readState", Computed([this](const TypedValueMap&) {
                TypedValueList reports;
                // Reports come out sorted by id, as the map holds them, not in the order they were
                // queued.
                for (const auto& [id, report] : reports_) reports.push_back(report);
                return TypedValue(TypedValueMap{{"automatic_consent", false},
                                                {"notice_version", int64_t{1}},
                                                {"reports", std::move(reports)},
                                                {"rate_attempts", TypedValueList{}},
                                                {"retry_after_until", TypedValue()}});
              }));
  end_.Script("enqueue", Computed([this](const TypedValueMap& arguments) {
                TypedValueMap report = arguments;
                // The report kept is the argument map less its generation. Queuing the same id
                // again replaces the earlier report whole, its attempts included.
                report.erase(TypedValue("generation"));
                reports_[Id(arguments)] = TypedValue(std::move(report));
                return TypedValue();
              }));
  end_.Script("markAttempt", Computed([this](const TypedValueMap& arguments) {
                Change(arguments, [](TypedValueMap& report) {
                  // A count that is missing or not an integer is taken as 0: the first attempt
                  // stores 1, and a report at 2 goes to 3.
                  report[TypedValue("attempts")] =
                      TypedValue(report[TypedValue("attempts")].AsInt64().value_or(0) + 1);
                });
                return TypedValue();
              }));
  end_.Script("updateReport", Computed([this](const TypedValueMap& arguments) {
                Change(arguments, [&](TypedValueMap& report) {
                  // All three keys must be among the arguments, since at() throws for a missing
                  // one. Other fields of the report are left as they were.
                  for (const char* key : {"next_attempt_at", "paused_for_auth", "terminal_code"}) {
                    report[TypedValue(key)] = arguments.at(TypedValue(key));
                  }
                });
                return TypedValue();
              }));
  end_.Script("remove", Computed([this](const TypedValueMap& arguments) {
                reports_.erase(Id(arguments));
                return TypedValue();
              }));
}

// Edits a copy of the stored map and puts it back as a new value. An unknown id returns before the
// change runs, so no report is created and the caller still answers success. AsMap is dereferenced
// unchecked because enqueue, which alone adds entries, stores maps.
void MemoryStore::Change(const TypedValueMap& arguments,
                         const std::function<void(TypedValueMap&)>& change) {
  const auto found = reports_.find(Id(arguments));
  if (found == reports_.end()) return;
  TypedValueMap report = *found->second.AsMap();
  change(report);
  found->second = TypedValue(std::move(report));
}

DiagnosticsDesktop::DiagnosticsDesktop(engine::MessengerPair& pair)
    : store(pair), native(pair, kWindowsDiagnosticsChannel) {
  // One error for whatever method is called, so no call on this channel succeeds.
  native.ScriptEvery(ScriptedAnswer::Error("broker_unavailable", "The broker is away."));
}

}  // namespace kivovpn::app::testing
