// The diagnostics collector: one snapshot of the VPN runtime for one caller, taken on the snapshot
// worker from sources that never wait for a module a connect may hold.
#pragma once

#include "windows/runner/common/async_snapshot/async_snapshot.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/snapshot/collected_snapshot.h"
#include "windows/runner/service/snapshot/snapshot_sources.h"

namespace kivovpn::snapshot {

using SnapshotWorker = kivovpn_diagnostics::AsyncSnapshot<CollectedSnapshot>;
// key: the caller's account; flag A: the caller owns the runtime; flag B: another account does.
using SnapshotRequest = SnapshotWorker::Request;

CollectedSnapshot CollectSnapshot(const SnapshotRequest& request, SnapshotSources& sources,
                                  const platform::Clock& clock);

}  // namespace kivovpn::snapshot
