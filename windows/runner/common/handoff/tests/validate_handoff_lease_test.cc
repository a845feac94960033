/*
 * Checks when the service is granted a lease. Each case gets its own root, two idle children as
 * launcher and client, and a lease written for the test process; it then spoils at most one
 * condition, calls ValidateHandoffLease and reads the store back. The order matters: the lease is
 * changed before it is stored, the children are ended after that, and the rewrite happens during
 * the call.
 */
#include "windows/runner/common/handoff/validate_handoff_lease.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "windows/runner/common/handoff/lease_journal.h"
#include "windows/runner/common/handoff/tests/lease_test_support.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn_handoff {
namespace {

namespace fs = std::filesystem;
namespace platform = kivovpn::platform;
using testing::LeaseForThisService;
using testing::TestServiceSelf;

struct Case {
  const char* name;
  std::function<void(PortableServiceLease&)> change;  // the lease as the launcher writes it
  // kErrorSuccess also means that the call must return true; with any other code it must return
  // false.
  uint32_t code;
  bool no_root = false;
  bool no_lease = false;
  bool launcher_exits = false;
  bool client_exits = false;
  bool rewritten_between_reads = false;
};

TEST(ValidateHandoffLease, GrantsOnlyAFreshLeaseForThisServiceAndLiveProcesses) {
  const auto keep = [](PortableServiceLease&) {};
  const auto state = [](LeaseState s) {
    return [s](PortableServiceLease& l) {
      l.state = s;
      // Create refuses state 3 without a broker. The launcher's identity fills the place, as it
      // has the session a broker needs.
      if (s == LeaseState::kBrokerRunning) l.processes[kBroker] = l.processes[kLauncher];
    };
  };
  const Case cases[] = {
      {"granted", keep, platform::kErrorSuccess},
      {"no runtime root", keep, platform::kErrorInvalidState, true},
      {"no lease", keep, platform::kErrorInvalidState, false, true},
      {"state 2", state(LeaseState::kReleased), platform::kErrorInvalidState},
      {"state 3", state(LeaseState::kBrokerRunning), platform::kErrorInvalidState},
      {"state 4", state(LeaseState::kRestoring), platform::kErrorInvalidState},
      {"previous service process",
       [](PortableServiceLease& l) { l.processes[kInstalledService].creation_time -= 1; },
       platform::kErrorBusy},
      {"launcher exited", keep, platform::kErrorBusy, false, false, true},
      {"client exited", keep, platform::kErrorBusy, false, false, false, true},
      {"command line in other case", [](PortableServiceLease& l) { l.command_line.back() = u'E'; },
       platform::kErrorBadConfiguration},
      {"command line without quotes",
       [](PortableServiceLease& l) { std::erase(l.command_line, u'"'); },
       platform::kErrorBadConfiguration},
      {"executable replaced by a copy",
       [](PortableServiceLease& l) { l.service_file.index_low += 1; },
       platform::kErrorBadConfiguration},
      {"rewritten between the reads", keep, platform::kErrorInvalidState, false, false, false,
       false, true},
  };
  for (const Case& c : cases) {
    platform::TempRoot root;
    platform::FakeClock clock;
    platform::FakeSleeper sleeper(clock);
    if (!c.no_root) testing::MakeProgramFiles(root);
    auto launcher = testing::StartIdleChild();
    auto client = testing::StartIdleChild();
    ASSERT_TRUE(launcher && client);
    PortableServiceLease lease = LeaseForThisService(launcher->Pid(), client->Pid());
    c.change(lease);
    uint32_t code = 0;
    if (!c.no_root && !c.no_lease) {
      ASSERT_TRUE(CreatePortableServiceLease(root.paths(), clock, sleeper, lease, &code)) << c.name;
    }
    // Only now, since the lease needed the identities of running processes. Join makes sure the
    // child is gone before the check.
    if (c.launcher_exits) launcher->Kill(), launcher->Join();
    if (c.client_exits) client->Kill(), client->Join();
    PortableServiceLease rewrite = lease;
    // A valid id, with the state still kRequested, so the id alone reveals the change.
    rewrite.lease_id = "ffffffffffffffffffffffffffffffff";
    TestServiceSelf self;
    if (c.rewritten_between_reads) {
      // The module path is asked for after the first read has given up its lock and before the
      // second read takes it, so a write from here falls between the two.
      self.on_module_path = [&] {
        uint32_t ignored = 0;
        EXPECT_TRUE(LeaseJournal::Write(testing::RuntimeRoot(root), rewrite, &ignored));
      };
    }

    code = 12345;
    EXPECT_EQ(ValidateHandoffLease(root.paths(), clock, sleeper, self, &code),
              c.code == platform::kErrorSuccess)
        << c.name;
    EXPECT_EQ(code, c.code) << c.name;

    // Granted: state 2 and every other field as written; refused: the lease is untouched.
    if (c.no_root || c.no_lease) continue;
    LeaseJournal journal(root.paths(), clock, sleeper);
    PortableServiceLease after;
    ASSERT_TRUE(journal.Open(false, nullptr) && journal.Read(after, nullptr)) << c.name;
    // After a rewrite the newer lease must survive as it is, not be replaced by the released form
    // of the one read first.
    PortableServiceLease expected = c.rewritten_between_reads ? rewrite : lease;
    expected.present = true;
    if (c.code == platform::kErrorSuccess) expected.state = LeaseState::kReleased;
    EXPECT_EQ(after, expected) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn_handoff
