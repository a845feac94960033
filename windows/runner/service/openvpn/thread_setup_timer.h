// The tunnel setup's delayed call for a session on our engine, whose loop has no timer to lend:
// the call runs on a thread of its own, in the arming thread's network namespace and under the
// session's command control that was bound when it was armed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/setup_timer.h"

namespace kivovpn::openvpn {

class ThreadSetupTimer final : public network::SetupTimer {
 public:
  explicit ThreadSetupTimer(const platform::Clock& clock) : clock_(clock) {}
  // Cancels and waits for a call that is running.
  ~ThreadSetupTimer() override;
  ThreadSetupTimer(const ThreadSetupTimer&) = delete;
  ThreadSetupTimer& operator=(const ThreadSetupTimer&) = delete;

  // A thread that cannot be made drops the call, as a loop that ends does.
  void Arm(uint64_t delay_ms, std::function<void()> fire) override;
  // Drops the pending call; returns once a running one has ended. Not from the call itself.
  void Cancel() override;

 private:
  void Run(uint64_t due_ms, network::CommandControl* control);

  const platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> fire_;  // the pending call; empty once taken or cancelled
  std::thread thread_;
};

}  // namespace kivovpn::openvpn
