// The driver module's entry point: in place of the screens, the controller driven by a test over
// the socket its arguments name, against the account service they name.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/app_controller.h"
#include "app/entry/app_runtime.h"
#include "app/entry/application_start.h"
#include "app/entry/module_start.h"
#include "app/testing/driver/driver_arguments.h"
#include "app/testing/driver/driver_session.h"
#include "windows/runner/engine/public/app_module_abi.h"

namespace kivovpn::app::driver {
namespace {

void StartDriver(const KivoVpnAppContext& context, AppRuntime& runtime) {
  std::vector<std::string> arguments;
  for (size_t i = 0; i < context.argument_count && context.arguments != nullptr; ++i) {
    arguments.emplace_back(context.arguments[i] != nullptr ? context.arguments[i] : "");
  }
  const DriverArguments read =
      ReadDriverArguments(arguments, [](const char* name) { return std::getenv(name); });
  // Without an origin of its own the driver talks to the product's: the machine's host name
  // setting and the system's roots, as the program's own module has them.
  ApiClientSettings api = ProductApplicationOptions().api;
  if (!read.account_origin.empty()) {
    api = ApiClientSettings{.base_uri = read.account_origin,
                            .builtin_origin = api.builtin_origin,
                            .ca_bundle = read.ca_bundle};
  }
  // The application's own start without its screens: the controller and the tray, which the test
  // drives. All are the runtime's children, and go before its channels and timers, the session
  // first.
  const Application application = StartApplication(
      context, runtime,
      ApplicationOptions{.api = std::move(api), .browser_sign_in_page = {}, .screens = false});
  auto* session = new DriverSession(application.controller, runtime.channels(), &runtime);
  session->Connect(read.socket);
}

}  // namespace
}  // namespace kivovpn::app::driver

KIVOVPN_APP_MAIN void KivoVpnAppMain(const KivoVpnAppContext* context) {
  kivovpn::app::RunModuleEntry(context, kivovpn::app::driver::StartDriver);
}
