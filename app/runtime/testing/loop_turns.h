// The module's tests on the real Qt event loop: the process's one QCoreApplication, turning the
// loop until something happened, and running a task to its end.
#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace kivovpn::app::testing {

// Far more than anything a test waits for; a pass takes milliseconds.
inline constexpr std::chrono::seconds kLoopLimit{10};

// The test process's QCoreApplication, made on first use and kept to the end of the process.
QCoreApplication& RequireCoreApplication();

// Turns the event loop until `done` holds (checked after every turn) or `limit` passed; true when
// it held.
bool TurnLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kLoopLimit);

namespace detail {

template <typename T>
struct TaskOutcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr failure;
};

template <typename T>
QCoro::Task<> AwaitInto(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->value.emplace();
    } else {
      outcome->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome->failure = std::current_exception();
  }
  outcome->done = true;
}

}  // namespace detail

// Turns the loop until `task` ended: its value, or its failure rethrown. A task that does not end
// within `limit` throws std::runtime_error (and is left running).
template <typename T>
T RunTask(QCoro::Task<T> task, std::chrono::milliseconds limit = kLoopLimit) {
  auto outcome = std::make_shared<detail::TaskOutcome<T>>();
  detail::AwaitInto<T>(std::move(task), outcome);
  if (!TurnLoopUntil([&] { return outcome->done; }, limit)) {
    throw std::runtime_error("the task did not end on the event loop");
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace kivovpn::app::testing
