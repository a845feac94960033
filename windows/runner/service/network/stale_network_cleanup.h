// The serving start's clean-up of what tunnel sessions of processes that ended without their
// teardown left behind: the DNS rules of dead owners with the policy they made, and our routes
// (the bypass route to the server, the blocked IPv6 ranges), which would otherwise outlive them
// and, being there already, never be owned and removed by a later session.
#pragma once

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::network {

// The caller holds the engine's mutex and has found the engine idle: with the runtime lock held
// no other process has a session, so every route of ours is stale. True when both went.
bool CleanupStaleNetworkState(const platform::SystemPaths& paths);

}  // namespace kivovpn::network
