// The portable runtime's network recovery: when nothing of the product or its VPN engines is live,
// removes every filtering object of the product in one transaction, holding the exclusive runtime
// lock meanwhile so that no runtime can start.
#pragma once

#include <cstdint>
#include <filesystem>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::recovery {

// CheckNoVpnProcesses, CheckNoLiveFilters, CheckNoVpnAdapterRoutes and CheckNoNrptRules in this
// order; the first refusal is the answer, 0 when all pass.
uint32_t CheckRecoveryPreconditions(const std::filesystem::path& launcher_folder,
                                    const platform::SystemPaths& paths);

// `launcher` is the running launcher's own program. 0 after the committed removal; 5 when not
// elevated or the launcher's file or signature does not check out; 170 while another runtime holds
// the lock or something live was found; otherwise the error of the failed step.
uint32_t RecoverNetwork(const std::filesystem::path& launcher, const platform::SystemPaths& paths);

}  // namespace kivovpn::recovery
