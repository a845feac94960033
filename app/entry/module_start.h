// What every entry point of an application module does around its own start: it refuses another
// engine's context, traces the start, makes the runtime and hands it to the module's own part,
// and leaves nothing behind when that part fails.
#pragma once

#include <functional>

#include "app/entry/app_runtime.h"
#include "windows/runner/engine/public/app_module_abi.h"

namespace kivovpn::app {

// Builds the module on the runtime; what it makes belongs to the runtime or to the engine's root
// item when it returns. A failure it throws is traced, and the runtime goes with what it holds.
using ModuleStart = std::function<void(const KivoVpnAppContext& context, AppRuntime& runtime)>;

// The body of KivoVpnAppMain: never throws.
void RunModuleEntry(const KivoVpnAppContext* context, const ModuleStart& start) noexcept;

}  // namespace kivovpn::app
