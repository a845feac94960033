// The supervisor of one running service: a detached process of the manager that starts the
// service program, relays its status and controls, and restarts it after a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::platform {

// How long a started program has to connect its dispatcher, and a handler to answer a control.
inline constexpr uint64_t kServiceConnectTimeoutMs = 30000;
inline constexpr uint64_t kServiceControlTimeoutMs = 30000;

// Starts the supervisor (detached: a session of its own, not a child of the caller) for a service
// whose run folder is `run_folder` and whose lock the caller holds on `lock_file`; the supervisor
// keeps the lock for its life. It is the calling program executed afresh in its supervisor mode
// (a multithreaded caller's locks and threads do not follow it), timed by the system clock.
// The program must be a file only root can change; a caller whose own program its user could
// change (a portable launcher run from the user's folder) has the service's program
// `service_program` supervise instead, under the same rule (else kErrorAccessDenied). Answers once
// the first start of the service is decided: 0 when its dispatcher connected, else the error that
// ended the start (see ServiceHandle::Start).
uint32_t LaunchServiceSupervisor(const SystemPaths& paths, std::string_view name,
                                 const std::vector<std::string>& arguments, int run_folder,
                                 int lock_file, const std::string& service_program);

}  // namespace kivovpn::platform
