// The module's waits that are suspended now, and their end with the runtime. QCoro 0.8 frees an
// unfinished task's frame only when it finishes (dropping its Task merely marks it), so a task
// that waits for an answer that never comes would outlive the module; at the runtime's end the
// tasks nobody holds are destroyed from their outermost frame inwards, without being resumed.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>

namespace kivovpn::app {

// A leaf wait (a completion or a channel call) of one suspended coroutine frame: it is known from
// its suspension until it is resumed or its frame is destroyed (the awaiter holding this goes with
// the frame). Only the module's thread uses it.
class SuspendedWait {
 public:
  SuspendedWait() = default;
  ~SuspendedWait();
  // A move takes the wait along (QCoro moves awaiters before they suspend).
  SuspendedWait(SuspendedWait&& other) noexcept;
  SuspendedWait& operator=(SuspendedWait&& other) noexcept;

  // Records `frame` as suspended on this wait; call it from await_suspend.
  void Suspend(std::coroutine_handle<> frame);

  // Resumes the frame once, if it still waits; safe to call after the frame was destroyed, when
  // it does nothing.
  std::function<void()> Resumer() const;

 private:
  uint64_t id_ = 0;
};

// Destroys, without resuming them, the suspended tasks no Task object holds any more (detached
// ones, and those their destroyed frames held), each from its outermost frame to its leaf wait.
// A task still held elsewhere is left to its holder. Returns the number of chains destroyed.
int EndSuspendedTasks();

// The leaf waits suspended now (for tests).
int SuspendedWaitCount();

}  // namespace kivovpn::app
