#include "app/entry/application_start.h"

#include <openssl/x509.h>

#include <QPointer>
#include <exception>
#include <utility>

#include "app/account/brand_config.h"
#include "app/core/app_controller.h"
#include "app/core/tray/tray_controller.h"
#include "app/runtime/clock.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/ui/app_look.h"
#include "app/ui/module/brand_config_view.h"
#include "app/ui/root/app_root.h"
#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::app {
namespace {

// The tray first, then the screens, whose root starts the controller.
QCoro::Task<> SetUpTrayThenScreens(QPointer<TrayController> tray, QPointer<AppRoot> root) {
  co_await tray->Initialize();
  if (root) root->Lay();
}

}  // namespace

ApplicationOptions ProductApplicationOptions() {
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  const std::string origin = "https://" + wireguard::ReadApiHostName(paths);
  return ApplicationOptions{
      .api = ApiClientSettings{.base_uri = origin,
                               .builtin_origin = origin,
                               // The system's roots, where OpenSSL finds them.
                               .ca_bundle = X509_get_default_cert_file()},
      .browser_sign_in_page = BrandConfig::FromMachine(paths).portal_windows_connect(),
      .screens = true,
  };
}

Application StartApplication(const KivoVpnAppContext& context, AppRuntime& runtime,
                             ApplicationOptions options) {
  // The runtime's children go in the reverse order of their making: the tray and the root before
  // the controller they show.
  auto* controller = new AppController(
      AppControllerEnvironment{.channels = runtime.channels(),
                               .timers = runtime.timers(),
                               .clock = Clock::System(),
                               .api = std::move(options.api),
                               .browser_sign_in_page = std::move(options.browser_sign_in_page)},
      &runtime);
  AppRoot* root = nullptr;
  if (options.screens) {
    // Before the first component loads: the root item already takes the look.
    auto* look = new ui::AppLook(
        *context.qml_engine,
        [](std::exception_ptr failure) {
          DiagnosticLog::RecordFailure("texts", std::move(failure), "failed");
        },
        &runtime);
    // The web addresses the screens open, from this machine's host names.
    auto* brand = new ui::BrandConfigView(
        BrandConfig::FromMachine(platform::SystemPaths::FromEnvironment()), &runtime);
    ui::BrandConfigView::Provide(*context.qml_engine, *brand);
    root = new AppRoot(*context.qml_engine, *context.root_item, *controller, *look,
                       runtime.channels(), runtime.timers(), &runtime);
  }
  const QPointer<AppRoot> exit_root(root);
  auto* tray = new TrayController(
      *controller, runtime.channels(),
      [exit_root] {
        if (exit_root) exit_root->RequestExit();
      },
      &runtime);
  Detach("startup", SetUpTrayThenScreens(tray, root));
  return {*controller, *tray};
}

}  // namespace kivovpn::app
