// The application's own start on the module's runtime: the controller, the tray with the exit
// request, and (for the product) the root item that starts the controller. The driver module of
// the end-to-end tests runs the same start without the screens.
#pragma once

#include <string>

#include "app/account/api_client.h"
#include "app/entry/app_runtime.h"
#include "windows/runner/engine/public/app_module_abi.h"

namespace kivovpn::app {

class AppController;
class TrayController;

struct ApplicationOptions {
  ApiClientSettings api;
  // The portal's page where the user approves a browser sign-in.
  std::string browser_sign_in_page;
  // Without screens nothing starts the controller: the caller does.
  bool screens = true;
};

// What the start made; both belong to the runtime.
struct Application {
  AppController& controller;
  TrayController& tray;
};

// The product's options, read from this machine: the account service's host and the portal's
// sign-in page, with the screens.
ApplicationOptions ProductApplicationOptions();

// With screens, the look is registered with the context's engine at once, and the root item is
// laid over the engine's once the tray is set up; the root starts the controller.
Application StartApplication(const KivoVpnAppContext& context, AppRuntime& runtime,
                             ApplicationOptions options);

}  // namespace kivovpn::app
