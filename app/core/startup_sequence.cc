// The start-up sequence and the report of update failures.
#include "app/core/app_controller.h"

namespace kivovpn::app {

QCoro::Task<> AppController::Initialize() { co_await RunStartupSequence(); }

QCoro::Task<> AppController::RunStartupSequence() { co_return; }

bool AppController::IsCurrentSession(int64_t epoch) const {
  return !signing_out_ && session_epoch_ == epoch;
}

void AppController::OnUpdateChanged() { Notify(); }

}  // namespace kivovpn::app
