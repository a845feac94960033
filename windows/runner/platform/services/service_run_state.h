// The state of one service as the manager reports it, read without any right but the query:
// what a program that only looks at a service (and starts nothing) needs.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/services/service_status.h"

namespace kivovpn::platform {

// An absent service is stopped and known; a manager or a status that cannot be read is unknown.
struct ServiceRunState {
  uint32_t state = kServiceStopped;
  bool known = false;
};

ServiceRunState QueryServiceRunState(const SystemPaths& paths, std::string_view service_name,
                                     const Clock& clock, Sleeper& sleeper);

}  // namespace kivovpn::platform
