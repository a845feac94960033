/*
 * Runs one delayed call on its own thread, which waits until the call is due or cancelled. fire_
 * is the whole hand-over: under mutex_, either Run takes it and makes the call, or Cancel empties
 * it and Run returns without calling. Arm cancels first, so the timer has at most one thread at a
 * time.
 */
#include "windows/runner/service/openvpn/thread_setup_timer.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace kivovpn::openvpn {

ThreadSetupTimer::~ThreadSetupTimer() { Cancel(); }

void ThreadSetupTimer::Arm(uint64_t delay_ms, std::function<void()> fire) {
  Cancel();
  {
    std::lock_guard lock(mutex_);
    fire_ = std::move(fire);
  }
  try {
    // A new thread starts in its creator's network namespace, where the call's commands belong.
    thread_ = std::thread(&ThreadSetupTimer::Run, this, clock_.NowMs() + delay_ms,
                          network::ActiveCommandControl());
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    fire_ = nullptr;
  }
}

void ThreadSetupTimer::Cancel() {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    // Moved out so that the call's captures are destroyed after the lock is released.
    dropped = std::move(fire_);
    fire_ = nullptr;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ThreadSetupTimer::Run(uint64_t due_ms, network::CommandControl* control) {
  std::function<void()> fire;
  {
    std::unique_lock lock(mutex_);
    // A wait may end early, so each wake-up checks fire_ and the clock again.
    while (fire_) {
      const uint64_t now = clock_.NowMs();
      if (now >= due_ms) {
        fire = std::move(fire_);
        fire_ = nullptr;
        break;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(due_ms - now));
    }
  }
  if (!fire) return;
  const network::ScopedCommandControl bound(control);
  fire();
}

}  // namespace kivovpn::openvpn
