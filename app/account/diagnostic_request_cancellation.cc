/*
 * Holds the cancelled flag and the abort action in one shared state, so a Cancel on one copy shows
 * in the others. SetOnCancel only stores: an action set after the token fired does not run.
 */
#include "app/account/diagnostic_request_cancellation.h"

namespace kivovpn::app {

DiagnosticRequestCancellation::DiagnosticRequestCancellation()
    : state_(std::make_shared<State>()) {}

void DiagnosticRequestCancellation::Cancel() {
  if (state_->cancelled) return;
  // Set before the action runs, so a nested Cancel returns at once.
  state_->cancelled = true;
  // The action may clear or replace itself while it runs: run a copy.
  if (const std::function<void()> on_cancel = state_->on_cancel) on_cancel();
  signal_.Fire();
}

bool DiagnosticRequestCancellation::IsCancelled() const { return state_->cancelled; }

void DiagnosticRequestCancellation::Check() const {
  if (state_->cancelled) throw DiagnosticsFailure(kDiagnosticCancelled);
}

void DiagnosticRequestCancellation::SetOnCancel(std::function<void()> on_cancel) {
  state_->on_cancel = std::move(on_cancel);
}

void DiagnosticRequestCancellation::ClearOnCancel() { state_->on_cancel = nullptr; }

}  // namespace kivovpn::app
