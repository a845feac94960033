// Lets tests wait for the snapshot worker instead of guessing how long a collection takes.
#pragma once

#include <chrono>
#include <mutex>

#include "windows/runner/common/async_snapshot/async_snapshot.h"

namespace kivovpn_diagnostics {

template <typename T>
class AsyncSnapshotTesting {
 public:
  explicit AsyncSnapshotTesting(AsyncSnapshot<T>& snapshot) : snapshot_(snapshot) {}

  // True once no collection runs and none is queued; false when that did not happen in time.
  bool WaitUntilSettled(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(snapshot_.mutex_);
    return snapshot_.wake_.wait_for(lock, timeout, [this] {
      return !snapshot_.collecting_ && !snapshot_.pending_.has_value();
    });
  }

  bool HasWorker() {
    const std::lock_guard lock(snapshot_.mutex_);
    return snapshot_.worker_.joinable();
  }

 private:
  AsyncSnapshot<T>& snapshot_;
};

}  // namespace kivovpn_diagnostics
