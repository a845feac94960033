// The start-up clean-up of DNS policy left by processes that ended without their teardown.
#pragma once

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::network {

// Removes the rules of owners that are gone and, when it removed any, applies the DNS policy again
// (its log dropped). True when every stale rule went (or there were none) and the apply worked.
// The caller holds the engine's mutex and has found the engine idle, so no connection's setup or
// teardown runs meanwhile.
bool CleanupStaleDnsPolicy(const platform::SystemPaths& paths);

}  // namespace kivovpn::network
