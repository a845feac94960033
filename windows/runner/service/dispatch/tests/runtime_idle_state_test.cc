/*
 * Checks the idle verdict over a table in which each row after the first changes one condition of
 * a stopped, verified runtime. A fresh fake per row plays all three collaborators, so no state
 * carries over.
 */
#include "windows/runner/service/dispatch/runtime_idle_state.h"

#include <gtest/gtest.h>

#include <string_view>

#include "windows/runner/service/dispatch/tests/fake_dispatch_environment.h"

namespace kivovpn::dispatch {
namespace {

struct Case {
  std::string_view label;
  bool policy_verified;
  FakeRuntime runtime;
  bool idle;
  // The rows with known false expect idle false too: an undetermined state must not pass for a
  // stopped one.
  bool known;
};

constexpr Case kCases[] = {
    {"all stopped", true, FakeRuntime::kIdle, true, true},
    {"OpenVPN worker active", true, FakeRuntime::kOpenVpnWorkerActive, false, true},
    {"protection active", true, FakeRuntime::kProtectionActive, false, true},
    {"tunnel service state unknown", true, FakeRuntime::kTunnelUnknown, false, false},
    {"policy not verified", false, FakeRuntime::kIdle, false, false},
};

TEST(GetRuntimeIdleState, KnownOnlyWithAVerifiedPolicyAndATunnelAnswer) {
  for (const Case& c : kCases) {
    FakeDispatchEnvironment fake;
    fake.policy_verified = c.policy_verified;
    fake.runtime = c.runtime;
    const RuntimeIdleState state = GetRuntimeIdleState(fake, fake, fake);
    EXPECT_EQ(state.idle, c.idle) << c.label;
    EXPECT_EQ(state.known, c.known) << c.label;
  }
}

}  // namespace
}  // namespace kivovpn::dispatch
