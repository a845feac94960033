// A clock that moves only when told to, and a sleeper that moves it instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "windows/runner/platform/core/clock.h"

namespace kivovpn::platform {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint64_t start_ms = 1'000'000) : now_(start_ms) {}
  uint64_t NowMs() const override { return now_.load(); }
  void Advance(uint64_t ms) { now_ += ms; }
  void Set(uint64_t ms) { now_ = ms; }

 private:
  std::atomic<uint64_t> now_;
};

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  void SleepMs(uint64_t ms) override {
    sleeps_.push_back(ms);
    clock_.Advance(ms);
  }
  const std::vector<uint64_t>& sleeps() const { return sleeps_; }

 private:
  FakeClock& clock_;
  std::vector<uint64_t> sleeps_;
};

}  // namespace kivovpn::platform
