/*
 * Keeps one slot pointer per thread; a scope saves the pointer it replaces and puts it back, so
 * nested scopes must end in reverse order.
 */
#include "windows/runner/service/network/active_expectation_slot.h"

namespace kivovpn::network {
namespace {

thread_local TunnelExpectationSlot* active_slot = nullptr;

}  // namespace

TunnelExpectationSlot* ActiveExpectationSlot() { return active_slot; }

ScopedExpectationSlot::ScopedExpectationSlot(TunnelExpectationSlot* slot) : previous_(active_slot) {
  active_slot = slot;
}

ScopedExpectationSlot::~ScopedExpectationSlot() { active_slot = previous_; }

}  // namespace kivovpn::network
