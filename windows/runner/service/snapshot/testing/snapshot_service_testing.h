// Lets tests wait until the snapshot service's worker has finished what it was asked.
#pragma once

#include <chrono>

#include "windows/runner/common/async_snapshot/testing/async_snapshot_testing.h"
#include "windows/runner/service/snapshot/snapshot_service.h"

namespace kivovpn::snapshot::testing {

class SnapshotServiceTesting {
 public:
  explicit SnapshotServiceTesting(SnapshotService& service) : worker_(service.worker_) {}

  bool WaitUntilSettled(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return worker_.WaitUntilSettled(timeout);
  }
  bool HasWorker() { return worker_.HasWorker(); }

 private:
  kivovpn_diagnostics::AsyncSnapshotTesting<CollectedSnapshot> worker_;
};

}  // namespace kivovpn::snapshot::testing
