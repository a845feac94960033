// The installed service's state as the desktop client reads it from the service manager: whether
// it is known, the process that serves it and whether it is running.
#pragma once

#include <cstdint>
#include <filesystem>

#include "windows/runner/client/broker/broker_environment.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::client::broker {

// A service that does not exist reads as known, no process (error 0); a stopped one likewise.
// Unknown, with the reason in `error`: the manager or the service cannot be opened or queried, or
// a state other than stopped without a process (kErrorNotReady).
BrokerServiceState QueryBrokerService(const platform::SystemPaths& paths,
                                      const platform::Clock& clock, uint32_t& error);

// The program the service table registers for the service (its binary path's program), which the
// service manager runs as root; empty, with the reason in `error`, when the service or its
// configuration cannot be read.
std::filesystem::path RegisteredServiceProgram(const platform::SystemPaths& paths,
                                               const platform::Clock& clock, uint32_t& error);

}  // namespace kivovpn::client::broker
