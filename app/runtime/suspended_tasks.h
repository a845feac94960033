// The module's waits that are suspended now, and their end with the runtime. QCoro 0.8 frees an
// unfinished task's frame only when it finishes (dropping its Task merely marks it), so a task
// that waits for an answer that never comes would outlive the module; at the runtime's end the
// tasks nobody holds are destroyed from their outermost frame inwards, without being resumed.
//
// The rules this sets for the module's coroutines:
// - A chain is destroyed outermost first: when a frame's locals are destroyed, the frames that
//   called it are already gone. A local's destructor may touch nothing a caller's frame owns
//   (no reference or pointer into a caller's locals or arguments).
// - Every awaitable the module adds that suspends its caller (a leaf wait) holds a SuspendedWait
//   and resumes only through its Resumer. A wait without one is not known here: a task suspended
//   on it is neither freed at the end nor guarded against a resumption after its frame is gone.
// - Ending acts on the whole thread: every waiting task whose Task object was dropped, whoever
//   started it, is destroyed; not only those of one runtime.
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

// Destroys, without resuming them, every suspended task of the calling thread that no Task object
// holds any more (detached ones, and those their destroyed frames held), each from its outermost
// frame to its leaf wait. A task still held elsewhere is left to its holder, its wait still
// registered. Returns the number of chains destroyed.
int EndSuspendedTasks();

// The leaf waits suspended now (for tests).
int SuspendedWaitCount();

}  // namespace kivovpn::app
