// The cancellation of one diagnostic report upload: the user's "cancel" fires it once, and the
// request layer, which set an abort action while its exchange runs, tears the exchange down.
#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/model/report/diagnostics_failure.h"
#include "app/runtime/cancel_signal.h"

namespace kivovpn::app {

// Copies share one token. A new upload takes a new token; a fired one never resets.
class DiagnosticRequestCancellation {
 public:
  DiagnosticRequestCancellation();

  // Marks the token cancelled, then runs the abort action once; later calls do nothing.
  void Cancel();
  bool IsCancelled() const;
  // Throws DiagnosticsFailure "diagnostic_cancelled" once the token fired.
  void Check() const;

  // The request layer's abort action, replaced by each new exchange and cleared when the upload
  // ends. It runs inside Cancel and must not throw.
  void SetOnCancel(std::function<void()> on_cancel);
  void ClearOnCancel();

  // What `operation` yields, or DiagnosticsFailure "diagnostic_cancelled" as soon as the token
  // fires; the operation is not stopped and its late result is dropped.
  template <typename T>
  QCoro::Task<T> Wait(QCoro::Task<T> operation) const {
    const DiagnosticRequestCancellation self = *this;
    try {
      co_return co_await UntilCancelled<T>("diagnostics", std::move(operation), self.signal_);
    } catch (const CancelledError&) {
      if (self.IsCancelled()) throw DiagnosticsFailure(kDiagnosticCancelled);
      throw;
    }
  }

 private:
  struct State {
    bool cancelled = false;
    std::function<void()> on_cancel;
  };
  std::shared_ptr<State> state_;
  CancelSignal signal_;
};

}  // namespace kivovpn::app
