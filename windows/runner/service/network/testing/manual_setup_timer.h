// The engine loop's timer for tests: due by an injected clock, fired only when the test polls it,
// on the test's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/network/setup_timer.h"

namespace kivovpn::network::testing {

class ManualSetupTimer : public SetupTimer {
 public:
  explicit ManualSetupTimer(const platform::Clock& clock) : clock_(clock) {}

  void Arm(uint64_t delay_ms, std::function<void()> fire) override {
    due_ms_ = clock_.NowMs() + delay_ms;
    fire_ = std::move(fire);
  }
  void Cancel() override { fire_ = nullptr; }

  // Runs the call once it is due; true when it ran.
  bool Poll() {
    if (!fire_ || clock_.NowMs() < due_ms_) return false;
    auto fire = std::move(fire_);
    fire_ = nullptr;
    fire();
    return true;
  }

 private:
  const platform::Clock& clock_;
  uint64_t due_ms_ = 0;
  std::function<void()> fire_;
};

}  // namespace kivovpn::network::testing
