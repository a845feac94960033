/*
 * Splits a snapshot map into its runtime record and the remaining report fragments, working on a
 * copy so the caller's map stays as it was. The runtime record has its own key and value checks
 * here and is then taken out. The codes left in the copy are mapped before
 * ValidateDiagnosticFragments runs, so the validation sees report codes and no runtime key.
 */
#include "app/diagnostics/queue/snapshot_fragments.h"

#include <array>
#include <string_view>

#include "app/diagnostics/diagnostic_code.h"
#include "app/diagnostics/report/report_checks.h"
#include "app/diagnostics/report/report_enumerations.h"
#include "app/diagnostics/report/report_schema.h"

namespace kivovpn::app {
namespace {

namespace checks = report_checks;

constexpr std::array<std::string_view, 3> kPresences = {"present", "absent", "unknown"};

// A holder of another shape, a missing key or a code that is no string is passed over unchanged;
// judging those is left to the validation at the end.
void MapCode(Json& holder, std::string_view key) {
  if (!holder.is_object()) return;
  const auto found = holder.find(key);
  if (found == holder.end() || !found->is_string()) return;
  *found = DiagnosticCode(found->get<std::string>());
}

void MapListCodes(Json& fragments, std::string_view key) {
  const auto list = fragments.find(key);
  if (list == fragments.end() || !list->is_array()) return;
  for (Json& item : *list) MapCode(item, "code");
}

}  // namespace

SnapshotFragments ReadSnapshotFragments(const Json& map) {
  if (!map.is_object()) checks::Refuse();
  checks::Keys(map, {"environment", "snapshot", "checks", "windows", "repairs", "runtime"});
  SnapshotFragments read;
  read.fragments = map;
  if (const auto runtime = read.fragments.find("runtime"); runtime != read.fragments.end()) {
    // A null runtime counts as none given: the result keeps its empty object, but the key is still
    // erased below.
    if (!runtime->is_null()) {
      const Json& record = checks::Object(*runtime);
      checks::Keys(record, {"presence", "cleanup_eligible", "owned_by_another_user", "protocol",
                            "collection_pending"});
      checks::Enum(record, "presence", kPresences, checks::Presence::kRequired);
      checks::Bool(record, "cleanup_eligible");
      checks::Bool(record, "owned_by_another_user");
      checks::Bool(record, "collection_pending");
      checks::Enum(record, "protocol", kReportProtocols);
      // Copied before the erase, which destroys the element that runtime points at.
      read.runtime = record;
    }
    read.fragments.erase(runtime);
  }
  MapListCodes(read.fragments, "checks");
  MapListCodes(read.fragments, "repairs");
  if (const auto windows = read.fragments.find("windows"); windows != read.fragments.end()) {
    MapCode(*windows, "first_error");
    MapCode(*windows, "last_error");
  }
  ValidateDiagnosticFragments(read.fragments);
  return read;
}

}  // namespace kivovpn::app
