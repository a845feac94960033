// Fire-and-forget for the module's coroutines: a task nobody awaits is owned to its end here and
// its failure traced, since QCoro loses an unawaited task's exception and one that reached the Qt
// loop would abort the client. Every timer, QML and event entry starts its work through Detach.
#pragma once

#include <QCoro/QCoroTask>
#include <string_view>
#include <utility>

namespace kivovpn::app {

// Runs `task` to its end; a failure is recorded under `area` as "detached_failed" and dropped.
void Detach(std::string_view area, QCoro::Task<> task);

// The same for a task with a value, which is dropped.
template <typename T>
void Detach(std::string_view area, QCoro::Task<T> task) {
  Detach(area,
         [](QCoro::Task<T> inner) -> QCoro::Task<> { co_await std::move(inner); }(std::move(task)));
}

}  // namespace kivovpn::app
