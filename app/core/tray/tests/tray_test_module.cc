// The application module of the real tray's test: it hands the engine's context to the test
// program that loaded it, which runs the module's controller and tray on it in its own process.
#include "windows/runner/engine/public/app_module_abi.h"

extern "C" void KivoVpnTrayTestModuleStarted(const KivoVpnAppContext* context);

KIVOVPN_APP_MAIN void KivoVpnAppMain(const KivoVpnAppContext* context) {
  KivoVpnTrayTestModuleStarted(context);
}
