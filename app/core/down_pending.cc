// TEMPORARY: the least of the command runner, the quick connect and the exit's busy value, until
// the connection commands land; removed when they are merged.
#include <exception>
#include <utility>

#include "app/core/app_controller.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {

// A refused call returns an already completed handle and its body never runs, so completion alone
// does not prove that work was done. While a command runs, the new body is dropped and the running
// command's handle is returned.
Completion AppController::RunConnectionCommand(CommandBody body, VpnStatus initial_status,
                                               DuringUpdate during_update) {
  Completion completion;
  if ((update_installing_ && during_update == DuringUpdate::kRefused) || signing_out_ ||
      revoking_current_device_ || pending_preference_saves_ > 0 || pending_security_saves_ > 0) {
    completion.Complete();
    return completion;
  }
  if (running_command_) return *running_command_;
  const VpnOperationId operation = machine_.Begin(initial_status);
  native_protection_seen_active_ = true;
  // Set before the task is created: a body that never waits finishes at once and resets this
  // field, and setting it afterwards would leave a finished command marked as running.
  running_command_ = completion;
  Notify();
  Detach("connection", ExecuteConnectionCommand(operation, std::move(body), completion));
  return completion;
}

QCoro::Task<> AppController::ExecuteConnectionCommand(VpnOperationId operation, CommandBody body,
                                                      Completion completion) {
  std::exception_ptr failure;
  try {
    co_await body(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure reaches the waiters through the completion, and the cleanup below runs on both
  // paths.
  if (failure) {
    completion.Fail(failure);
  } else {
    completion.Complete();
  }
  machine_.Finish(operation);
  running_command_.reset();
  Notify();
}

QCoro::Task<> AppController::QuickConnect() { co_return; }

bool AppController::IsBusyForExit() const {
  // An update holds back the exit only until it is launched.
  return (update_installing_ && !update_launched_) || runtime_verification_running_ ||
         IsCommandRunning() || revoking_current_device_ || pending_preference_saves_ > 0 ||
         pending_security_saves_ > 0;
}

}  // namespace kivovpn::app
