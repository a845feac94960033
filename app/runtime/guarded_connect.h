// A signal handler the event loop may call: whatever the handler throws is traced and dropped, as
// a timer's callback is, since a failure that reached the Qt loop would abort the desktop client.
// Everywhere else in the module (the rest of the runtime included) a signal reaches a member slot
// or a handler connected here, never a raw lambda.
#pragma once

#include <QObject>
#include <concepts>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {

// Where a handler's failure is traced: area and event name (both identifiers, no free text).
struct HandlerTrace {
  std::string_view area;
  std::string_view event = "signal_handler_failed";
};

namespace detail {

template <typename Handler>
class GuardedHandler {
 public:
  GuardedHandler(HandlerTrace trace, Handler handler)
      : area_(trace.area), event_(trace.event), handler_(std::move(handler)) {}

  // Constrained, so Qt can tell how many of the signal's arguments the handler takes.
  template <typename... Args>
  requires std::invocable<Handler&, Args...>
  void operator()(Args&&... args) {
    try {
      std::invoke(handler_, std::forward<Args>(args)...);
    } catch (...) {
      DiagnosticLog::RecordFailure(area_, std::current_exception(), event_);
    }
  }

 private:
  // The trace's texts are literals at every call site; kept as views.
  std::string_view area_;
  std::string_view event_;
  Handler handler_;
};

}  // namespace detail

// Connects `signal` of `sender` to `handler` for as long as `context` lives; a failure of the
// handler is recorded under `trace` and goes no further. `trace`'s texts must outlive the
// connection (string literals do).
template <typename Sender, typename Signal, typename Handler>
QMetaObject::Connection ConnectGuarded(const Sender* sender, Signal signal, const QObject* context,
                                       HandlerTrace trace, Handler handler,
                                       Qt::ConnectionType type = Qt::AutoConnection) {
  return QObject::connect(sender, signal, context,
                          detail::GuardedHandler<Handler>(trace, std::move(handler)), type);
}

}  // namespace kivovpn::app
