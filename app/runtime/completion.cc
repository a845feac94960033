#include "app/runtime/completion.h"

#include <coroutine>
#include <functional>
#include <utility>
#include <vector>

#include "app/runtime/loop_post.h"
#include "app/runtime/suspended_tasks.h"

namespace kivovpn::app {

struct Completion::State {
  bool done = false;
  std::exception_ptr failure;
  // Each resumes its frame only while that still waits: a frame destroyed meanwhile is skipped.
  std::vector<std::function<void()>> waiters;
};

namespace {

struct CompletionAwaiter {
  std::vector<std::function<void()>>& waiters;
  SuspendedWait wait = {};
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    wait.Suspend(waiter);
    waiters.push_back(wait.Resumer());
  }
  void await_resume() const noexcept {}
};

}  // namespace

Completion::Completion() : state_(std::make_shared<State>()) {}

void Completion::Complete() { Finish(nullptr); }

void Completion::Fail(std::exception_ptr failure) { Finish(std::move(failure)); }

bool Completion::done() const { return state_->done; }

void Completion::Finish(std::exception_ptr failure) {
  if (state_->done) return;
  state_->done = true;
  state_->failure = std::move(failure);
  for (std::function<void()>& resume : std::exchange(state_->waiters, {})) {
    PostToLoop(std::move(resume));
  }
}

QCoro::Task<> Completion::Wait() const {
  // Held by the frame: the waiter may outlive this Completion object.
  const std::shared_ptr<State> state = state_;
  // The awaiter, with its wait, goes with the frame if that is destroyed while suspended.
  if (!state->done) co_await CompletionAwaiter{state->waiters};
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace kivovpn::app
