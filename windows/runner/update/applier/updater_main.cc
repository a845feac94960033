/*
 * Turns a command line into one of two update flows and passes that flow's code through as the
 * exit code. The parsed arguments pick the flow, and the context is handed on untouched.
 */
#include "windows/runner/update/applier/updater_main.h"

#include <exception>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/update/applier/command_line.h"
#include "windows/runner/update/applier/installer_apply.h"
#include "windows/runner/update/applier/portable_apply.h"

namespace kivovpn::update {

uint32_t UpdaterMain(std::span<const std::string> argv, const ApplierContext& context) {
  const std::optional<UpdaterArguments> arguments = ParseUpdaterCommandLine(argv);
  if (!arguments) return platform::kErrorInvalidParameter;
  // Both flows run inside the try, so an exception from either becomes a code for the caller.
  try {
    if (arguments->mode == UpdaterMode::kInstaller)
      return ApplyInstallerUpdate(*arguments, context);
    return ApplyPortableUpdate(*arguments, context);
  } catch (...) {
    return platform::kErrorInvalidData;
  }
}

}  // namespace kivovpn::update
