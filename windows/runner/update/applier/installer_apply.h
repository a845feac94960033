// Installer mode: verifies the package twice, places the verified copy in a per-run folder only
// root can reach and starts that copy. The installation itself is never changed here.
#pragma once

#include <cstdint>

#include "windows/runner/update/applier/applier_context.h"
#include "windows/runner/update/applier/command_line.h"

namespace kivovpn::update {

// The exit code: 0 when the verified copy was started, else the Win32 code of the refusal.
uint32_t ApplyInstallerUpdate(const UpdaterArguments& arguments, const ApplierContext& context);

}  // namespace kivovpn::update
