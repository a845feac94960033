// The applier's whole run: the command line, then the mode's flow, ending in one exit code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "windows/runner/update/applier/applier_context.h"

namespace kivovpn::update {

// 87 for a refused command line; 13 when anything escapes the flow.
uint32_t UpdaterMain(std::span<const std::string> argv, const ApplierContext& context);

}  // namespace kivovpn::update
