#include "app/runtime/completion.h"

#include <coroutine>
#include <utility>
#include <vector>

#include "app/runtime/loop_post.h"

namespace kivovpn::app {

struct Completion::State {
  bool done = false;
  std::exception_ptr failure;
  std::vector<std::coroutine_handle<>> waiters;
};

namespace {

struct CompletionAwaiter {
  std::vector<std::coroutine_handle<>>& waiters;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { waiters.push_back(waiter); }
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
  for (std::coroutine_handle<> waiter : std::exchange(state_->waiters, {})) {
    PostToLoop([waiter] { waiter.resume(); });
  }
}

QCoro::Task<> Completion::Wait() const {
  // Held by the frame: the waiter may outlive this Completion object.
  const std::shared_ptr<State> state = state_;
  if (!state->done) co_await CompletionAwaiter{state->waiters};
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace kivovpn::app
