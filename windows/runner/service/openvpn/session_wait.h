// A bounded wait on a session's condition variable, measured on the engine's clock: the condition
// variable's own timeout runs on real time, so the wait wakes at least every slice to look at the
// clock, and a test's fake clock ends it as soon as the test moves the clock past the bound.
#pragma once

#include <cstdint>
#include <functional>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/openvpn/openvpn_session.h"

namespace kivovpn::openvpn {

inline constexpr uint64_t kSessionWaitSliceMs = 100;

// Waits under the session lock until `done` holds for the session's flags or `wait_ms` of `clock`
// have passed; the flags as they were at the end of the wait. The lock is released while waiting,
// so the worker and the session's callbacks can change the flags.
SessionFlags WaitForSession(Client& session, const platform::Clock& clock, uint64_t wait_ms,
                            const std::function<bool(const SessionFlags&)>& done);

}  // namespace kivovpn::openvpn
