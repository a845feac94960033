#include "windows/runner/client/host/run_client.h"

#include <QGuiApplication>

#include "windows/runner/client/host/instance_activation.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/session_objects.h"

namespace kivovpn::client {
namespace {

uint32_t FailWithMessage(ClientRun& run) {
  if (run.show_error) run.show_error(kInstanceLockMessage);
  return kClientExitFailure;
}

}  // namespace

uint32_t RunClient(ClientRun& run) {
  platform::UniqueHandle session_folder;
  platform::UniqueHandle instance_lock;
  if (platform::OpenSessionFolder(*run.paths, session_folder) != platform::kErrorSuccess) {
    return FailWithMessage(run);
  }
  const uint32_t locked =
      platform::TakeSessionLock(session_folder, kSingleInstanceLockName, instance_lock);
  if (locked == platform::kErrorAlreadyExists) {
    if (ActivateExistingInstance(session_folder, run.identity(), *run.clock, *run.sleeper)) {
      return kClientExitSuccess;
    }
    return FailWithMessage(run);
  }
  if (locked != platform::kErrorSuccess) return FailWithMessage(run);

  // Closing the window hides it at most; only quit ends the program.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  HostEnvironment environment = run.make_environment();
  HostSeams seams = environment.seams;
  auto window = std::make_unique<HostWindow>(
      engine::EngineProject::FromDataFolder(run.data_folder, run.arguments),
      std::move(environment));
  if (!window->Create(kWindowTitle, kWindowOrigin, kWindowSize)) return kClientExitFailure;

  // Held while the lock is: a later start finds the socket only while this instance runs.
  // Without it this instance still runs; a later start then reports that it cannot reach it.
  uint32_t error = platform::kErrorSuccess;
  const auto listener =
      ActivationListener::Start(session_folder, window->message_target(), *run.clock, error);

  window->SetQuitOnDestroy(true);
  QGuiApplication::exec();

  if (!(seams.uses_installed_service && seams.uses_installed_service()) &&
      seams.broker_shutdown_at_exit) {
    seams.broker_shutdown_at_exit();
  }
  return kClientExitSuccess;
}

}  // namespace kivovpn::client
