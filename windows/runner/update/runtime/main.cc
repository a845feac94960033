// kivovpn-runtime: the portable runtime launcher and the network recovery.
#include <string>
#include <vector>

#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/machine.h"
#include "windows/runner/update/runtime/production_launcher_modes.h"
#include "windows/runner/update/runtime/runtime_launcher_program.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
  kivovpn::runtime_launcher::ProductionLauncherModes modes;
  const uint32_t code = kivovpn::runtime_launcher::RuntimeLauncherMain(
      args, kivovpn::platform::SystemMachineProbe(), modes);
  // Through the exit-code table, so that codes above 255 reach the waiter unchanged.
  kivovpn::platform::ExitProcessWithCode(code);
}
