// The service's answer to diagnostics.collectSnapshot: a snapshot the worker finished, served once
// while it is fresh and still describes the runtime, or at once a pending reply and a new
// collection. One instance per serving runtime, which owns it and its sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"
#include "windows/runner/service/snapshot/collect_snapshot.h"
#include "windows/runner/service/snapshot/snapshot_sources.h"

namespace kivovpn::snapshot {

// The oldest snapshot that is still served.
inline constexpr uint64_t kSnapshotFreshnessMs = 8000;

namespace testing {
class SnapshotServiceTesting;
}  // namespace testing

class SnapshotService final : public dispatch::SnapshotService {
 public:
  // `sources` and `clock` outlive the service.
  SnapshotService(SnapshotSources& sources, const platform::Clock& clock);

  void InvalidateSnapshot() override { worker_.Invalidate(); }
  // Always a map; throws std::system_error when the worker thread cannot be started.
  std::optional<codec::TypedValueMap> CollectSnapshotRequest(std::string_view caller,
                                                             bool owner_is_caller,
                                                             bool owned_by_another_user) override;
  // Ends the worker for good; every later answer is pending.
  void StopSnapshotService() { worker_.Stop(); }

 private:
  friend class testing::SnapshotServiceTesting;

  bool IsServable(const CollectedSnapshot& snapshot, std::string_view caller, uint64_t now);

  SnapshotSources& sources_;
  const platform::Clock& clock_;
  SnapshotWorker worker_;  // last: it stops, and joins its thread, before the rest goes
};

}  // namespace kivovpn::snapshot
