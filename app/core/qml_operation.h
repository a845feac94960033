// An operation of the controller as QML calls it: QML awaits the result with `then`, and no
// failure reaches it or the event loop. The work runs to its end even when QML drops the result;
// a failure is traced under the operation's area and QML gets the operation's failure value.
// QML's `then` runs in the engine that called; once that engine is gone it never runs.
#pragma once

#include <qcoroqmltask.h>
#include <qcorotask.h>

#include <QJSEngine>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/runtime/completion.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {

namespace qml_operation_internal {

struct Outcome {
  Completion done;
  QVariant value;
};

// The side QML holds: it only waits for the outcome, so dropping it ends nothing. `engine` is the
// calling engine, null for a call from C++.
inline QCoro::Task<QVariant> AwaitOutcome(std::shared_ptr<Outcome> outcome,
                                          QPointer<QJSEngine> engine) {
  const bool called_from_qml = !engine.isNull();
  co_await outcome->done.Wait();
  if (called_from_qml && engine.isNull()) {
    // QCoro would hand the value to the continuation through its dead engine: the continuation
    // stays suspended instead, and goes with the runtime's other suspended tasks.
    const Completion never;
    co_await never.Wait();
  }
  QVariant value = outcome->value;
  co_return value;
}

}  // namespace qml_operation_internal

// `task`'s value for QML; `failure` when it fails. `to_qml` turns the value into what QML reads.
// `caller` is the object whose invokable QML called.
template <typename T, typename ToQml>
QCoro::QmlTask QmlOperation(const QObject& caller, std::string_view area, QCoro::Task<T> task,
                            T failure, ToQml to_qml) {
  auto outcome = std::make_shared<qml_operation_internal::Outcome>();
  Detach(area,
         [](std::string area, QCoro::Task<T> task, T failure, ToQml to_qml,
            std::shared_ptr<qml_operation_internal::Outcome> outcome) -> QCoro::Task<> {
           std::optional<T> value;
           try {
             value = co_await std::move(task);
           } catch (...) {
             DiagnosticLog::RecordFailure(area, std::current_exception(), "qml_call_failed");
           }
           outcome->value = value ? to_qml(*value) : to_qml(failure);
           outcome->done.Complete();
         }(std::string(area), std::move(task), std::move(failure), std::move(to_qml), outcome));
  return QCoro::QmlTask(
      qml_operation_internal::AwaitOutcome(std::move(outcome), qjsEngine(&caller)));
}

template <typename T>
QCoro::QmlTask QmlOperation(const QObject& caller, std::string_view area, QCoro::Task<T> task,
                            T failure) {
  return QmlOperation(caller, area, std::move(task), std::move(failure),
                      [](const T& value) { return QVariant::fromValue(value); });
}

// An operation without a value: QML's `then` runs once it ended, failed or not.
inline QCoro::QmlTask QmlOperation(const QObject& caller, std::string_view area,
                                   QCoro::Task<> task) {
  return QmlOperation(
      caller, area,
      [](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
      }(std::move(task)),
      false, [](bool) { return QVariant(); });
}

}  // namespace kivovpn::app
