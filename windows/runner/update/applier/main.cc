// kivovpn-update: applies a verified update package. It reports only through its exit code (and,
// in portable mode, the ready status on the pipe the client handed it).
#include <csignal>
#include <string>
#include <vector>

#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/update/applier/updater_main.h"

int main(int argc, char** argv) {
  // A closed ready pipe must fail the write with EPIPE, not end the applier unreported.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv, argv + argc);
  const kivovpn::update::ApplierContext context;
  kivovpn::platform::ExitProcessWithCode(kivovpn::update::UpdaterMain(arguments, context));
}
