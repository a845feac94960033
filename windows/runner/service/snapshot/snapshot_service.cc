/*
 * Answers a request from the worker's last finished snapshot if it passes the currency tests, and
 * with a pending map otherwise. The worker is asked first, its result is tested against one clock
 * reading, the ages are moved forward to that reading, and the map is built. The worker's callback
 * collects through the same sources_ and clock_ that the request path reads, so both are used from
 * the worker as well as from the caller's thread.
 */
#include "windows/runner/service/snapshot/snapshot_service.h"

#include <utility>

#include "windows/runner/service/snapshot/snapshot_map.h"

namespace kivovpn::snapshot {
namespace {

// The tunnel data's age at the answer; left out when that is more than a reply may carry.
void AddAge(std::optional<uint64_t>& freshness_ms, uint64_t age) {
  if (!freshness_ms) return;
  // The bound is tested by subtraction, so the sum cannot wrap: five below the bound, an age of 5
  // is added and an age of 6 clears the field.
  if (*freshness_ms > kMaxReportedDurationMs || age > kMaxReportedDurationMs - *freshness_ms) {
    freshness_ms.reset();
    return;
  }
  *freshness_ms += age;
}

// Every check says how old the snapshot it comes from is.
void AddAgeToChecks(codec::TypedValueMap& map, uint64_t age) {
  const auto checks = map.find(std::string_view("checks"));
  if (checks == map.end() || !checks->second.AsList()) return;
  codec::TypedValueList aged;
  for (const codec::TypedValue& check : *checks->second.AsList()) {
    const codec::TypedValueMap* fields = check.AsMap();
    if (!fields) {
      aged.push_back(check);
      continue;
    }
    codec::TypedValueMap with_age = *fields;
    with_age.insert_or_assign(codec::TypedValue("age_ms"),
                              codec::TypedValue(static_cast<int64_t>(age)));
    aged.emplace_back(std::move(with_age));
  }
  checks->second = codec::TypedValue(std::move(aged));
}

}  // namespace

SnapshotService::SnapshotService(SnapshotSources& sources, const platform::Clock& clock)
    : sources_(sources),
      clock_(clock),
      worker_([this](const SnapshotRequest& request) {
        return CollectSnapshot(request, sources_, clock_);
      }) {}

std::optional<codec::TypedValueMap> SnapshotService::CollectSnapshotRequest(
    std::string_view caller, bool owner_is_caller, bool owned_by_another_user) {
  std::optional<CollectedSnapshot> snapshot =
      worker_.Get(caller, owner_is_caller, owned_by_another_user);
  if (!snapshot) return PendingSnapshotMap(owner_is_caller, owned_by_another_user);

  const uint64_t now = clock_.NowMs();
  if (!IsServable(*snapshot, caller, now)) {
    // Whatever is cached is as old; the next answer comes from a new collection.
    worker_.Invalidate();
    // Only the request counts here; its result is dropped and the caller gets the pending map.
    worker_.Get(caller, owner_is_caller, owned_by_another_user);
    return PendingSnapshotMap(owner_is_caller, owned_by_another_user);
  }
  const uint64_t age = now - snapshot->collected_at;
  AddAge(snapshot->wireguard_tunnel.freshness_ms, age);
  AddAge(snapshot->openvpn_tunnel.freshness_ms, age);
  codec::TypedValueMap map = BuildSnapshotMap(*snapshot);
  // The checks exist only once the map is built, while the tunnel ages above must be set before
  // it.
  AddAgeToChecks(map, age);
  return map;
}

bool SnapshotService::IsServable(const CollectedSnapshot& snapshot, std::string_view caller,
                                 uint64_t now) {
  // The order matters: collected_at <= now keeps the next subtraction from wrapping. Collected at
  // 1000, a snapshot passes at 9000 and fails at 9001.
  return snapshot.collected_at != 0 && snapshot.collected_at <= now &&
         now - snapshot.collected_at <= kSnapshotFreshnessMs && snapshot.presence_known &&
         snapshot.present && sources_.IsSnapshotCurrent(snapshot.protection_description) &&
         sources_.IsWireGuardProbeCurrent(caller, snapshot.wireguard_tunnel) &&
         sources_.IsOpenVpnProbeCurrent(caller, snapshot.openvpn_tunnel);
}

}  // namespace kivovpn::snapshot
