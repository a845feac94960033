// The collector over scripted sources: which probes run and how deep, when the ovpn-dco driver is
// asked, and when the protection description counts as consistent.
#include "windows/runner/service/snapshot/collect_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/service/snapshot/testing/fake_snapshot_sources.h"

namespace kivovpn::snapshot {
namespace {

using network::CheckResult;
using protection::FilteringDiagnostics;
using testing::FakeSnapshotSources;

// The fake sources ignore the caller's text, so no scripted answer depends on it.
constexpr char kCaller[] = "S-1-22-1-1000";

// Builds a verified description in which an inactive protocol has phase 0 and no kill switch. An
// active WireGuard gets phase 2 and an active OpenVPN phase 1, so a collector that mixed up the
// two would fail the field comparisons in the test.
FilteringDiagnostics Protection(uint64_t generation, bool wireguard_active, bool openvpn_active) {
  FilteringDiagnostics description = FakeSnapshotSources::Verified(generation);
  description.wireguard_active = wireguard_active;
  description.wireguard_kill_switch = wireguard_active;
  description.wireguard_phase = wireguard_active ? 2 : 0;
  description.openvpn_active = openvpn_active;
  description.openvpn_kill_switch = openvpn_active;
  description.openvpn_phase = openvpn_active ? 1 : 0;
  return description;
}

// Sets the generation but not the verified flag. Beside Protection(1, ...) the generations are
// equal, so those cases show that an equal generation is not enough: both reads have to be
// verified too.
FilteringDiagnostics Unverified(uint64_t generation) {
  FilteringDiagnostics description;
  description.generation = generation;
  return description;
}

// With the default tick of 10 two active tunnels tie; a case that is about the later attempt gives
// its own ticks.
TunnelDiagnostics Tunnel(bool active, bool connected, uint64_t activity_tick = 10) {
  TunnelDiagnostics tunnel;
  tunnel.active = active;
  tunnel.connected = connected;
  tunnel.activity_tick = activity_tick;
  return tunnel;
}

// One scripted run and what it must leave behind. `driver` is what the source would answer and
// `driver_availability` what the snapshot must hold; the two differ where the driver is not asked.
// `calls` is the exact sequence, so a probe that is added, dropped or moved fails the case.
struct Case {
  std::string_view name;
  bool caller_owns = true;
  bool owned_by_another = false;
  std::vector<FilteringDiagnostics> descriptions;
  TunnelDiagnostics wireguard;
  TunnelDiagnostics openvpn;
  network::DcoDriverStatus driver;
  std::vector<std::string> calls;
  bool consistent;
  CheckResult driver_availability;
  std::string driver_version;
};

// The driver is asked when OpenVPN is the selected protocol, through its protection or through its
// tunnel. A connected WireGuard tunnel that is selected gives kPassed without asking, even though
// the scripted driver would answer kFailed. Beside OpenVPN's protection the same connected tunnel
// does not override the driver, and kFailed stays.
const std::vector<Case>& Cases() {
  const network::DcoDriverStatus passed{CheckResult::kPassed, "1.2.3.4"};
  const network::DcoDriverStatus failed{CheckResult::kFailed, ""};
  // Built once and handed out by reference. The entries hold copies of `passed` and `failed`, so
  // those locals may go when the function returns.
  static const std::vector<Case> cases = {
      {"the owner's collection probes both tunnels with their network checks", true, false,
       {Protection(1, false, false)}, Tunnel(false, false), Tunnel(false, false), passed,
       {"describe", "wireguard probe", "openvpn deep", "describe"}, true, CheckResult::kUnknown,
       ""},
      {"a caller who does not own the runtime gets no network checks", false, false,
       {Protection(1, false, false)}, Tunnel(false, false), Tunnel(false, false), passed,
       {"describe", "wireguard skip", "openvpn shallow", "describe"}, true,
       CheckResult::kUnknown, ""},
      {"another account's runtime is not probed at all", false, true,
       {Protection(1, false, true)}, Tunnel(true, true), Tunnel(true, true), passed,
       {"describe", "describe"}, true, CheckResult::kUnknown, ""},
      {"OpenVPN selected by its protection asks the driver", true, false,
       {Protection(1, false, true)}, Tunnel(false, false), Tunnel(true, false), passed,
       {"describe", "wireguard probe", "openvpn deep", "driver", "describe"}, true,
       CheckResult::kPassed, "1.2.3.4"},
      {"OpenVPN selected by its tunnel alone asks the driver", true, false,
       {Protection(1, false, false)}, Tunnel(false, false), Tunnel(true, false), failed,
       {"describe", "wireguard probe", "openvpn deep", "driver", "describe"}, true,
       CheckResult::kFailed, ""},
      {"a connected WireGuard tunnel needs no driver", true, false,
       {Protection(1, true, false)}, Tunnel(true, true), Tunnel(false, false), failed,
       {"describe", "wireguard probe", "openvpn deep", "describe"}, true, CheckResult::kPassed,
       ""},
      {"a connected WireGuard tunnel beside OpenVPN's protection keeps the driver's state", true,
       false, {Protection(1, false, true)}, Tunnel(true, true, 20), Tunnel(true, false, 10),
       failed, {"describe", "wireguard probe", "openvpn deep", "driver", "describe"}, true,
       CheckResult::kFailed, ""},
      {"equal activity ticks select OpenVPN", true, false, {Protection(1, false, false)},
       Tunnel(true, false, 10), Tunnel(true, false, 10), passed,
       {"describe", "wireguard probe", "openvpn deep", "driver", "describe"}, true,
       CheckResult::kPassed, "1.2.3.4"},
      {"a later WireGuard attempt selects WireGuard", true, false, {Protection(1, false, false)},
       Tunnel(true, false, 11), Tunnel(true, false, 10), passed,
       {"describe", "wireguard probe", "openvpn deep", "describe"}, true, CheckResult::kUnknown,
       ""},
      {"a protection change between the reads is inconsistent", true, false,
       {Protection(1, false, false), Protection(2, false, false)}, Tunnel(false, false),
       Tunnel(false, false), passed, {"describe", "wireguard probe", "openvpn deep", "describe"},
       false, CheckResult::kUnknown, ""},
      {"an unreadable second read is inconsistent", true, false,
       {Protection(1, false, false), Unverified(1)}, Tunnel(false, false), Tunnel(false, false),
       passed, {"describe", "wireguard probe", "openvpn deep", "describe"}, false,
       CheckResult::kUnknown, ""},
      {"an unreadable first read is inconsistent", true, false,
       {Unverified(1), Protection(1, false, false)}, Tunnel(false, false), Tunnel(false, false),
       passed, {"describe", "wireguard probe", "openvpn deep", "describe"}, false,
       CheckResult::kUnknown, ""},
  };
  return cases;
}

TEST(CollectSnapshot, ProbesAndDriverAndConsistency) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // New sources for each case, because the fake counts its reads and collects its calls for as
    // long as it lives.
    FakeSnapshotSources sources;
    // A single description is repeated for the second read and so gives a consistent pair. The
    // inconsistent cases list two, for example generations 1 and 2.
    sources.descriptions = c.descriptions;
    sources.wireguard = c.wireguard;
    sources.openvpn = c.openvpn;
    sources.driver = c.driver;
    // The clock stands still, so collected_at has to equal this number exactly.
    const platform::FakeClock clock(5'000'000);
    const CollectedSnapshot snapshot =
        CollectSnapshot({kCaller, c.caller_owns, c.owned_by_another, 7}, sources, clock);

    // Checks order as well as content: the protection is described before the probes and again
    // after them, which is how a change in between is noticed.
    EXPECT_EQ(sources.calls, c.calls);
    EXPECT_TRUE(snapshot.present);
    EXPECT_TRUE(snapshot.presence_known);
    EXPECT_EQ(snapshot.caller_owns_runtime, c.caller_owns);
    EXPECT_EQ(snapshot.owned_by_another_account, c.owned_by_another);
    EXPECT_EQ(snapshot.collected_at, 5'000'000u);
    EXPECT_EQ(snapshot.protection_consistent, c.consistent);
    // The first read is the one that is kept, also when the second differs: with generations 1 and
    // 2 the snapshot holds 1. The two protocol protections below are taken from that same read.
    EXPECT_EQ(snapshot.protection_description, c.descriptions.front());
    const FilteringDiagnostics& first = c.descriptions.front();
    EXPECT_EQ(snapshot.wireguard_protection,
              (ProtocolProtection{first.wireguard_active, first.wireguard_kill_switch,
                                  first.wireguard_phase}));
    EXPECT_EQ(snapshot.openvpn_protection,
              (ProtocolProtection{first.openvpn_active, first.openvpn_kill_switch,
                                  first.openvpn_phase}));
    // For another account's runtime the records must stay as a default one, although the scripted
    // tunnels are active and connected.
    EXPECT_EQ(snapshot.wireguard_tunnel, c.owned_by_another ? TunnelDiagnostics() : c.wireguard);
    EXPECT_EQ(snapshot.openvpn_tunnel, c.owned_by_another ? TunnelDiagnostics() : c.openvpn);
    EXPECT_EQ(snapshot.driver_availability, c.driver_availability);
    EXPECT_EQ(snapshot.driver_version, c.driver_version);
  }
}

}  // namespace
}  // namespace kivovpn::snapshot
