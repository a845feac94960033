// The engine's event-loop timer as the tunnel setup uses it: one delayed call, replaced when
// armed again and dropped when cancelled.
#pragma once

#include <cstdint>
#include <functional>

namespace kivovpn::network {

class SetupTimer {
 public:
  virtual ~SetupTimer() = default;
  // Calls `fire` once on the engine's loop `delay_ms` from now, unless cancelled first; a
  // cancelled call, or one left when the loop ends, is dropped with what it holds.
  virtual void Arm(uint64_t delay_ms, std::function<void()> fire) = 0;
  virtual void Cancel() = 0;
};

}  // namespace kivovpn::network
