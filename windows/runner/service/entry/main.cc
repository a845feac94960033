// kivovpn-service: the service, the per-client brokers, installation and the tunnel-service host.
#include <string>
#include <vector>

#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/machine.h"
#include "windows/runner/service/entry/production_service_modes.h"
#include "windows/runner/service/entry/service_program.h"

int main(int argc, char** argv) {
  // argc may be 0 when the starter passes no arguments at all; that names no mode.
  const std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
  kivovpn::service::ProductionServiceModes modes;
  const uint32_t code = kivovpn::service::RunServiceProgram(
      args, kivovpn::platform::SystemMachineProbe(), modes);
  // Through the exit-code table, so that codes above 255 reach the waiter unchanged.
  kivovpn::platform::ExitProcessWithCode(code);
}
