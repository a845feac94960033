// The service's check of a hand-off request's lease: written for exactly this service process and
// executable by a launcher and a client that still run, and then released (state 2) under the lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/common/handoff/service_process_self.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn_handoff {

// The switch with which the service manager starts the installed service.
inline constexpr std::string_view kInstalledServiceSwitch = "--kivovpn-vpn-service";

// True when the lease was accepted and written back in state 2. Refusals: 5023 (no runtime root,
// no lease, not in state 1, or changed between the two reads), 170 (a process check failed), 1610
// (command line or executable differs), or the store's own error.
bool ValidateHandoffLease(const kivovpn::platform::SystemPaths& paths,
                          const kivovpn::platform::Clock& clock,
                          kivovpn::platform::Sleeper& sleeper, ServiceProcessSelf& self,
                          uint32_t* code);

}  // namespace kivovpn_handoff
