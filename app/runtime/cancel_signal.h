// Cancellation for the module's waits: a signal that an operation's owner fires, and a race of a
// task with it. The losing task is not stopped (QCoro tasks cannot be); it runs to its end alone.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/runtime/completion.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

// What a wait throws when its cancel signal fired first.
class CancelledError : public AppFailure {
 public:
  CancelledError() : AppFailure(FailureKind::kUnexpected, "The operation was cancelled.") {}
};

// Ends a callback registration with CancelSignal::OnFire when it goes.
class CancelSubscription {
 public:
  CancelSubscription() = default;
  CancelSubscription(std::weak_ptr<void> state, uint64_t id);
  ~CancelSubscription();
  CancelSubscription(CancelSubscription&& other) noexcept;
  CancelSubscription& operator=(CancelSubscription&& other) noexcept;

 private:
  void Reset();
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

// Copies share one signal. It fires once.
class CancelSignal {
 public:
  CancelSignal();

  // Runs the registered callbacks, in registration order; later calls do nothing.
  void Fire();
  bool fired() const;

  // `callback` runs inside Fire (at once when the signal already fired) unless the subscription is
  // gone by then. It must not throw.
  [[nodiscard]] CancelSubscription OnFire(std::function<void()> callback);

 private:
  friend class CancelSubscription;
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {

template <typename T>
struct RaceState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Completion decided;
  bool cancelled = false;
  std::optional<Value> value;
  std::exception_ptr failure;
};

template <typename T>
QCoro::Task<> RunRacer(std::string area, QCoro::Task<T> task, std::shared_ptr<RaceState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace();
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    // Nobody waits for the loser any more: its failure is traced, not lost.
    if (state->cancelled) {
      DiagnosticLog::RecordFailure(area, std::current_exception(), "cancelled_task_failed");
    } else {
      state->failure = std::current_exception();
    }
  }
  state->decided.Complete();
}

}  // namespace detail

// Yields what `task` yields, or throws CancelledError when `cancel` fires first; the task then
// runs on to its end by itself, and a failure of it is recorded under `area`.
template <typename T>
QCoro::Task<T> UntilCancelled(std::string area, QCoro::Task<T> task, CancelSignal cancel) {
  auto state = std::make_shared<detail::RaceState<T>>();
  CancelSubscription subscription = cancel.OnFire([state] {
    if (state->decided.done()) return;
    state->cancelled = true;
    state->decided.Complete();
  });
  Detach(area, detail::RunRacer<T>(area, std::move(task), state));
  co_await state->decided.Wait();
  if (state->cancelled) throw CancelledError();
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

}  // namespace kivovpn::app
