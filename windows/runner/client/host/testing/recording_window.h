// Test support: the main window as a worker sees it, recording what is posted so that a test can
// wait for a worker's notices and then deliver the results on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "windows/runner/client/window_messages.h"

namespace kivovpn::client::testing {

class RecordingWindow final : public WindowMessageTarget {
 public:
  bool Post(uint32_t message) override {
    const std::lock_guard lock(mutex_);
    posts_.push_back(message);
    posted_.notify_all();
    return true;
  }
  // Waits until `count` notices have been posted in all; false after 20 s.
  bool WaitForPosts(size_t count) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, std::chrono::seconds(20), [&] { return posts_.size() >= count; });
  }
  std::vector<uint32_t> posts() {
    const std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<uint32_t> posts_;
};

}  // namespace kivovpn::client::testing
