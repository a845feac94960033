/*
 * Builds the sections of a snapshot reply and joins them into one map. A reply starts with
 * cautious runtime defaults, gains checks one at a time, and is finally consumed by the
 * conversion.
 */
#include "windows/runner/common/diagnostic_words/snapshot_reply.h"

#include <utility>

namespace kivovpn::snapshot {

// Callable only on an expiring reply, because the sections are moved out rather than copied.
codec::TypedValueMap SnapshotReply::ToMap() && {
  codec::TypedValueMap map;
  map.insert_or_assign("runtime", std::move(runtime));
  map.insert_or_assign("snapshot", std::move(snapshot));
  map.insert_or_assign("checks", std::move(checks));
  map.insert_or_assign("windows", std::move(windows));
  // The other four sections are present even when empty; this key appears only when there is
  // something in it.
  if (!environment.empty()) map.insert_or_assign("environment", std::move(environment));
  return map;
}

SnapshotReply StartSnapshotReply(std::string_view presence) {
  SnapshotReply reply;
  reply.runtime.insert_or_assign("presence", presence);
  reply.runtime.insert_or_assign("cleanup_eligible", false);
  reply.runtime.insert_or_assign("protocol", "unknown");
  return reply;
}

SnapshotReply NoRuntimeSnapshotReply(bool presence_known) {
  SnapshotReply reply = StartSnapshotReply(presence_known ? "absent" : "unknown");
  // Nothing to ask: unknown when the presence is, skipped when there is no runtime.
  const network::CheckResult result =
      presence_known ? network::CheckResult::kSkipped : network::CheckResult::kUnknown;
  // All three checks get the same result: "skipped" for a known absence, "unknown" otherwise.
  for (const char* id : {"service_availability", "tunnel_connection", "kill_switch"}) {
    AddSnapshotCheck(reply.checks, id, result);
  }
  return reply;
}

void AddSnapshotCheck(codec::TypedValueList& checks, std::string_view identifier,
                      network::CheckResult result) {
  checks.emplace_back(
      codec::TypedValueMap{{"id", identifier}, {"result", network::CheckResultWord(result)}});
}

}  // namespace kivovpn::snapshot
