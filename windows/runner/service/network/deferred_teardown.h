// The teardown list's run and what it leaves: removals that failed are retried later by a
// deferred cleanup step of the session's control until they succeed.
#pragma once

#include <memory>
#include <ostream>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/network/action.h"
#include "windows/runner/service/network/command_control.h"

namespace kivovpn::network {

// Runs `remove` when its destroy flag is set and clears the flag; the actions that failed, in
// the order they ran, go to a deferred step appended to the bound control, and are dropped when
// none is bound.
void RunTeardownList(ActionList& remove, const platform::SystemPaths& paths, std::ostream& log);

// Retries `failed` on each call, keeping what fails again; once nothing is left it reapplies the
// DNS policy and flushes the resolver cache, and gives true. Never throws.
DeferredCleanupStep MakeDeferredTeardownStep(std::shared_ptr<ActionList> failed,
                                             platform::SystemPaths paths);

}  // namespace kivovpn::network
