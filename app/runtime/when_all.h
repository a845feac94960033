// Waiting for several running tasks together, which QCoro 0.8 lacks.
#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace kivovpn::app {

// Every task's value, in the order of `tasks`. The tasks already run side by side (they are eager);
// when some fail, the first failure in list order is rethrown once all have ended, so no task is
// left running unobserved.
template <typename T>
QCoro::Task<std::vector<T>> WhenAll(std::vector<QCoro::Task<T>> tasks) {
  std::vector<std::optional<T>> values(tasks.size());
  std::exception_ptr first_failure;
  for (size_t i = 0; i < tasks.size(); ++i) {
    try {
      values[i].emplace(co_await std::move(tasks[i]));
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
  std::vector<T> results;
  results.reserve(values.size());
  for (std::optional<T>& value : values) results.push_back(std::move(*value));
  co_return results;
}

inline QCoro::Task<> WhenAll(std::vector<QCoro::Task<>> tasks) {
  std::exception_ptr first_failure;
  for (QCoro::Task<>& task : tasks) {
    try {
      co_await std::move(task);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace kivovpn::app
