/*
 * Builds the controller and the tray on the runtime and starts the tray's initialisation without
 * waiting for it, so the caller gets both objects while that task may still be running.
 */
#include "app/runtime/application_start.h"

#include "app/core/app_controller.h"
#include "app/core/tray/tray_controller.h"
#include "app/runtime/clock.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {

Application StartApplication(const KivoVpnAppContext&, AppRuntime& runtime,
                             ApplicationOptions options) {
  auto* controller = new AppController(
      AppControllerEnvironment{.channels = runtime.channels(),
                               .timers = runtime.timers(),
                               .clock = Clock::System(),
                               .api = std::move(options.api),
                               .browser_sign_in_page = std::move(options.browser_sign_in_page)},
      &runtime);
  // Made second because it takes the controller by reference: the runtime deletes its children
  // last made first.
  auto* tray = new TrayController(
      *controller, runtime.channels(), [] {}, &runtime);
  Detach("tray", tray->Initialize());
  return {*controller, *tray};
}

}  // namespace kivovpn::app
