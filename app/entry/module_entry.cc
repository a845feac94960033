// The module's entry point. The engine calls it once, on the UI thread, with the channels'
// messenger, its QML engine and the root item the module draws into: the application's own start,
// with the product's settings from this machine.
#include "app/entry/app_runtime.h"
#include "app/entry/application_start.h"
#include "app/entry/module_start.h"
#include "windows/runner/engine/public/app_module_abi.h"

namespace kivovpn::app {
namespace {

void StartProduct(const KivoVpnAppContext& context, AppRuntime& runtime) {
  StartApplication(context, runtime, ProductApplicationOptions());
}

}  // namespace
}  // namespace kivovpn::app

KIVOVPN_APP_MAIN void KivoVpnAppMain(const KivoVpnAppContext* context) {
  kivovpn::app::RunModuleEntry(context, kivovpn::app::StartProduct);
}
