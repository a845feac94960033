// Removing NRPT rules: a process's own at teardown, and the orphans of processes that no longer
// run at the next start. Both look under the group-policy key first, then the local key.
#pragma once

#include <cstdint>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/network/nrpt_failure.h"

namespace kivovpn::network {

// Removes every rule (main and exclude) named after the current process; `owner_pid` must be its
// pid ("cannot identify owned NRPT session"). A rule already gone counts as removed.
NrptStatus DeleteOwnedNrptRules(const platform::SystemPaths& paths, uint32_t owner_pid);

enum class NrptOwnerState {
  kAlive,      // the process named runs, with the start time of the name
  kGone,       // no such process, it has ended, or its pid now belongs to another process
  kUndecided,  // it could not be told (the process could not be inspected)
};
NrptOwnerState InspectNrptRuleOwner(const platform::ProcessIdentity& owner);

struct StaleNrptRuleRemoval {
  bool complete = true;  // every stale rule was removed and every owner decided
  bool deleted = false;  // at least one rule was removed
};

// Removes the rules whose owner is gone; rules of live or undecided owners, of other products and
// unparsable names stay. A base key or listing that cannot be read makes it incomplete.
StaleNrptRuleRemoval RemoveStaleNrptRules(const platform::SystemPaths& paths);

}  // namespace kivovpn::network
