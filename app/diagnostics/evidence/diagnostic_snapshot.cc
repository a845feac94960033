/*
 * Splits a native answer into its runtime part and the report fragments, and checks both. FromMap
 * takes runtime out first and checks it here, maps the failure codes in what remains, and only
 * then hands that to ValidateDiagnosticFragments.
 */
#include "app/diagnostics/evidence/diagnostic_snapshot.h"

#include <string>

#include "app/model/report/diagnostic_code.h"
#include "app/model/report/report_checks.h"
#include "app/model/report/report_enumerations.h"
#include "app/model/report/report_schema.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using namespace report_checks;

constexpr std::array<std::string_view, 3> kPresences = {"present", "absent", "unknown"};

// A null runtime counts as an empty one and needs no presence; any other value must be an object
// that has it.
Json Runtime(const Json& value) {
  if (value.is_null()) return Json::object();
  const Json& runtime = Object(value);
  Keys(runtime,
       {"presence", "cleanup_eligible", "owned_by_another_user", "protocol", "collection_pending"});
  Enum(runtime, "presence", kPresences, Presence::kRequired);
  for (const std::string_view key :
       {"cleanup_eligible", "owned_by_another_user", "collection_pending"}) {
    Bool(runtime, key);
  }
  Enum(runtime, "protocol", kReportProtocols);
  return runtime;
}

void MapCode(Json& holder, std::string_view key) {
  const auto found = holder.find(key);
  // A code that is not text stays untouched, which leaves the verdict on it to the later
  // validation.
  if (found == holder.end() || !found->is_string()) return;
  *found = DiagnosticCode(found->get_ref<const std::string&>());
}

// The broker names some failures in its own words; a report speaks only the known codes.
void MapFragmentCodes(Json& fragments) {
  for (const std::string_view list : {"checks", "repairs"}) {
    const auto found = fragments.find(list);
    if (found == fragments.end() || !found->is_array()) continue;
    for (Json& item : *found) {
      if (item.is_object()) MapCode(item, "code");
    }
  }
  const auto windows = fragments.find("windows");
  if (windows != fragments.end() && windows->is_object()) {
    MapCode(*windows, "first_error");
    MapCode(*windows, "last_error");
  }
}

}  // namespace

DiagnosticSnapshot DiagnosticSnapshot::FromMap(const Json& value) {
  // This is a copy, so removing runtime and rewriting codes do not touch the caller's value.
  Json fragments = Object(value);
  Keys(fragments, {"environment", "snapshot", "checks", "windows", "repairs", "runtime"});
  Json runtime = Json::object();
  if (const auto found = fragments.find("runtime"); found != fragments.end()) {
    runtime = Runtime(*found);
    fragments.erase(found);
  }
  // Must come before the validation, which would otherwise meet the broker's own words instead of
  // the known codes.
  MapFragmentCodes(fragments);
  try {
    ValidateDiagnosticFragments(fragments);
  } catch (const FormatError&) {
    // A support bundle inside `windows` fails with its own message; the snapshot has one.
    Refuse();
  }
  return DiagnosticSnapshot(std::move(runtime), std::move(fragments));
}

}  // namespace kivovpn::app
