// The session's expectation slot as the calling thread reaches it, so the tunnel setup publishes
// what it configured without a new argument through the engine.
#pragma once

#include "windows/runner/service/network/tunnel_expectation_slot.h"

namespace kivovpn::network {

// Null when nothing is bound.
TunnelExpectationSlot* ActiveExpectationSlot();

// Binds a slot for the calling thread for the scope's life and restores the previous one.
class ScopedExpectationSlot {
 public:
  explicit ScopedExpectationSlot(TunnelExpectationSlot* slot);
  ~ScopedExpectationSlot();
  ScopedExpectationSlot(const ScopedExpectationSlot&) = delete;
  ScopedExpectationSlot& operator=(const ScopedExpectationSlot&) = delete;

 private:
  TunnelExpectationSlot* previous_;
};

}  // namespace kivovpn::network
