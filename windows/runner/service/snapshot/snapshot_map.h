// The reply map of diagnostics.collectSnapshot: a collected snapshot turned into named sections
// and a list of checks that carry only known words and bounded numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/diagnostic_words/check_result.h"
#include "windows/runner/common/diagnostic_words/snapshot_reply.h"
#include "windows/runner/service/snapshot/collected_snapshot.h"

namespace kivovpn::snapshot {

// The largest duration (7 days) a reply reports; longer ones are left out, never clamped.
inline constexpr uint64_t kMaxReportedDurationMs = 604'800'000;

// "runtime", "snapshot", "checks" and "windows", and "environment" when it has something to say.
codec::TypedValueMap BuildSnapshotMap(const CollectedSnapshot& snapshot);

// The reply while a collection is still pending: a present runtime with nothing probed, marked
// "collection_pending". The two flags are the caller's view of who owns the runtime.
codec::TypedValueMap PendingSnapshotMap(bool caller_owns_runtime, bool owned_by_another_account);

// Writes `value` as a 64-bit integer under `key` when it is present and not above `bound`.
void AddBoundedInteger(codec::TypedValueMap& map, std::string_view key,
                       std::optional<uint64_t> value, uint64_t bound);

// The aggregate of a tunnel's five network checks.
network::CheckResult TunnelConfigurationResult(network::CheckResult adapter,
                                               network::CheckResult ipv4, network::CheckResult ipv6,
                                               network::CheckResult routing,
                                               network::CheckResult dns);

}  // namespace kivovpn::snapshot
