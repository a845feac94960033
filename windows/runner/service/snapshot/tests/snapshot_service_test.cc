// The request entry of diagnostics.collectSnapshot over scripted sources and a clock the test
// moves: pending first, a snapshot served once while fresh and current, and never a wait.
#include "windows/runner/service/snapshot/snapshot_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/service/snapshot/snapshot_map.h"
#include "windows/runner/service/snapshot/testing/fake_snapshot_sources.h"
#include "windows/runner/service/snapshot/testing/snapshot_service_testing.h"

namespace kivovpn::snapshot {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::FakeSnapshotSources;
using testing::SnapshotServiceTesting;

// Two distinct callers. The alternating-callers scenario needs them to differ, since a snapshot
// collected for one must not reach the other.
constexpr char kOwner[] = "S-1-22-1-1000";
constexpr char kOther[] = "S-1-22-1-1001";

// Reads a missing section, or one that is not a map, as an empty map, so lookups in it just find
// nothing. The result is a reference into `map` or to the static, so `map` must outlive it;
// callers keep the reply in a named variable while they use it.
const TypedValueMap& Section(const TypedValueMap& map, std::string_view key) {
  static const TypedValueMap kEmpty;
  const auto found = map.find(key);
  return found != map.end() && found->second.AsMap() ? *found->second.AsMap() : kEmpty;
}

// The pointer refers into `map` and is null when the section or the key is missing.
const TypedValue* Field(const TypedValueMap& map, std::string_view section, std::string_view key) {
  const TypedValueMap& fields = Section(map, section);
  const auto found = fields.find(key);
  return found == fields.end() ? nullptr : &found->second;
}

// A missing flag, or one that is not a bool, counts as not pending. The empty map Ask returns
// after a failure therefore goes on to the age check, which fails too.
bool IsPending(const TypedValueMap& map) {
  const TypedValue* pending = Field(map, "runtime", "collection_pending");
  return pending && pending->AsBool() == true;
}

// An absent protocol becomes the empty string, which differs from the reply's own word "unknown",
// so the two cases stay apart in an expectation.
std::string Protocol(const TypedValueMap& map) {
  const TypedValue* protocol = Field(map, "runtime", "protocol");
  return protocol && protocol->AsString() ? *protocol->AsString() : std::string();
}

// The age every check of a served reply carries; none when a check lacks it or they disagree.
std::optional<int64_t> CheckAge(const TypedValueMap& map) {
  const auto checks = map.find(std::string_view("checks"));
  // An empty list gives none as well; otherwise a reply without a single check would pass as
  // consistent.
  if (checks == map.end() || !checks->second.AsList() || checks->second.AsList()->empty()) {
    return std::nullopt;
  }
  std::optional<int64_t> age;
  for (const TypedValue& check : *checks->second.AsList()) {
    const auto found = check.AsMap()->find(std::string_view("age_ms"));
    if (found == check.AsMap()->end() || !found->second.IsInt64()) return std::nullopt;
    // The first check sets the age and the later ones must match it: 250, 250 gives 250, while
    // 250, 300 gives none.
    if (age && *age != *found->second.AsInt64()) return std::nullopt;
    age = found->second.AsInt64();
  }
  return age;
}

class SnapshotServiceTest : public ::testing::Test {
 protected:
  // A missing reply is recorded as a failure and replaced by an empty map, so the caller can go on
  // without dereferencing an empty optional.
  TypedValueMap Ask(const std::string& caller = kOwner, bool owner_is_caller = true,
                    bool owned_by_another = false) {
    std::optional<TypedValueMap> reply =
        service_.CollectSnapshotRequest(caller, owner_is_caller, owned_by_another);
    EXPECT_TRUE(reply);
    return reply ? std::move(*reply) : TypedValueMap();
  }
  // A served reply's check age; none for a pending reply.
  std::optional<int64_t> AskAge(const std::string& caller = kOwner, bool owner_is_caller = true,
                                bool owned_by_another = false) {
    const TypedValueMap reply = Ask(caller, owner_is_caller, owned_by_another);
    if (IsPending(reply)) {
      // Compares the whole map, so a pending reply must also reflect the two ownership flags of
      // this very ask.
      EXPECT_EQ(reply, PendingSnapshotMap(owner_is_caller, owned_by_another));
      return std::nullopt;
    }
    const std::optional<int64_t> age = CheckAge(reply);
    EXPECT_TRUE(age) << "a served reply without age_ms on every check";
    // None already means pending here, so a served reply without a usable age returns -1, which no
    // expectation in these tests accepts.
    return age ? age : std::optional<int64_t>(-1);
  }
  // ASSERT_TRUE needs a void function and leaves only this one; a test that calls Settle() still
  // runs its next line after a timeout.
  void Settle() { ASSERT_TRUE(worker_.WaitUntilSettled()); }

  // The order of these four members matters: the service is built from the sources and the clock,
  // and the worker access from the service. Destruction runs in reverse, so the sources and the
  // clock outlive the service that uses them.
  FakeSnapshotSources sources_;
  // Starts well above zero so that a test can also set the clock back.
  platform::FakeClock clock_{5'000'000};
  SnapshotService service_{sources_, clock_};
  SnapshotServiceTesting worker_{service_};
};

// One step of a scenario: ask (and expect a pending reply, or a served one of this age), let the
// worker finish, move the clock, invalidate, or change what the sources say.
struct Step {
  enum class Kind { kAsk, kSettle, kAdvance, kInvalidate, kChange } kind;
  // For kAsk only: none expects a pending reply, a value expects a served one whose checks all
  // carry this age.
  std::optional<int64_t> served_age = std::nullopt;
  uint64_t ms = 0;
  std::function<void(FakeSnapshotSources&)> change = nullptr;
  std::string caller = kOwner;
  bool owner_is_caller = true;
  bool owned_by_another = false;
};

// The helpers below fill Step by position and leave the rest to its defaults, so their values must
// follow the order in which Step declares its fields.
Step Pending() { return {Step::Kind::kAsk}; }
Step Served(int64_t age) { return {Step::Kind::kAsk, age}; }
Step AskAs(std::string caller, bool owner_is_caller, bool owned_by_another,
           std::optional<int64_t> served_age = std::nullopt) {
  return {Step::Kind::kAsk, served_age, 0, nullptr, std::move(caller), owner_is_caller,
          owned_by_another};
}
Step Settle() { return {Step::Kind::kSettle}; }
Step Advance(uint64_t ms) { return {Step::Kind::kAdvance, std::nullopt, ms}; }
Step Invalidate() { return {Step::Kind::kInvalidate}; }
Step Change(std::function<void(FakeSnapshotSources&)> change) {
  return {Step::Kind::kChange, std::nullopt, 0, std::move(change)};
}

struct Scenario {
  std::string_view name;
  std::vector<Step> steps;
  int reads;  // protection reads in all: two per finished collection
};

TEST(SnapshotService, ServesAFreshCurrentSnapshotOnce) {
  // The read counts show which asks started a collection. In the first scenario two collections
  // finish, so 4 reads: the served answers start none themselves. A collection that throws ends at
  // its first read, so that scenario has 1 + 2 = 3. The alternating callers need three
  // collections, 6 reads, before one of them asks twice in a row and is served.
  const std::vector<Scenario> scenarios = {
      {"pending first, then served once, then pending again",
       {Pending(), Settle(), Advance(250), Served(250), Pending(), Settle(), Served(0)},
       4},
      {"served at 8,000 ms", {Pending(), Settle(), Advance(8000), Served(8000)}, 2},
      {"8,001 ms is stale: pending, and a new collection",
       {Pending(), Settle(), Advance(8001), Pending(), Settle(), Served(0)},
       4},
      {"an invalidation between collection and answer makes the answer pending",
       {Pending(), Settle(), Invalidate(), Pending(), Settle(), Served(0)},
       4},
      {"a collection that threw is not served and is collected again",
       {Change([](FakeSnapshotSources& s) { s.failing_reads = 1; }), Pending(), Settle(),
        Pending(), Settle(), Served(0)},
       3},
      {"a changed protection is not served",
       {Pending(), Settle(), Change([](FakeSnapshotSources& s) { s.protection_current = false; }),
        Pending(), Settle(), Change([](FakeSnapshotSources& s) { s.protection_current = true; }),
        Served(0)},
       4},
      {"a changed WireGuard module is not served",
       {Change([](FakeSnapshotSources& s) { s.wireguard.active = true; }), Pending(), Settle(),
        Change([](FakeSnapshotSources& s) { s.wireguard_current = false; }), Pending()},
       4},
      {"a changed OpenVPN engine is not served",
       {Change([](FakeSnapshotSources& s) { s.openvpn.active = true; }), Pending(), Settle(),
        Change([](FakeSnapshotSources& s) { s.openvpn_current = false; }), Pending()},
       4},
      {"an inactive tunnel part is current whatever its module says",
       {Change([](FakeSnapshotSources& s) {
          // No tunnel is made active in this scenario, so these two answers have no part to apply
          // to and the snapshot is still served.
          s.wireguard_current = false;
          s.openvpn_current = false;
        }),
        Pending(), Settle(), Served(0)},
       2},
      {"two callers alternating drop each other's snapshot",
       {AskAs(kOwner, true, false), Settle(), AskAs(kOther, false, false), Settle(),
        AskAs(kOwner, true, false), Settle(), AskAs(kOwner, true, false, 0)},
       6},
      {"another account's caller is served the unprobed snapshot",
       {AskAs(kOther, false, true), Settle(), AskAs(kOther, false, true, 0)},
       2},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    FakeSnapshotSources sources;
    platform::FakeClock clock(5'000'000);
    // Held in an optional so that the service can be destroyed before the reads are counted, while
    // `sources` is still alive.
    std::optional<SnapshotService> service(std::in_place, sources, clock);
    SnapshotServiceTesting worker(*service);
    int index = 0;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(::testing::Message() << "step " << index++);
      switch (step.kind) {
        case Step::Kind::kAsk: {
          std::optional<TypedValueMap> reply = service->CollectSnapshotRequest(
              step.caller, step.owner_is_caller, step.owned_by_another);
          ASSERT_TRUE(reply);
          if (!step.served_age) {
            // Expects exactly the pending map for this caller's flags, not just the pending mark.
            EXPECT_EQ(*reply, PendingSnapshotMap(step.owner_is_caller, step.owned_by_another));
          } else {
            EXPECT_FALSE(IsPending(*reply));
            EXPECT_EQ(CheckAge(*reply), step.served_age);
          }
          break;
        }
        case Step::Kind::kSettle:
          ASSERT_TRUE(worker.WaitUntilSettled());
          break;
        case Step::Kind::kAdvance:
          clock.Advance(step.ms);
          break;
        case Step::Kind::kInvalidate:
          service->InvalidateSnapshot();
          break;
        case Step::Kind::kChange:
          // Scenarios change the sources only before the first ask or right after a settle, so no
          // collection is under way while they are modified.
          step.change(sources);
          break;
      }
    }
    // A scenario may end with a pending answer, which has queued one more collection. Without this
    // wait its two reads might be missing from the count, as in the WireGuard scenario that
    // expects 4.
    ASSERT_TRUE(worker.WaitUntilSettled());
    service.reset();
    EXPECT_EQ(sources.reads, scenario.reads);
  }
}

TEST_F(SnapshotServiceTest, AClockThatWentBackRefusesTheSnapshot) {
  EXPECT_EQ(AskAge(), std::nullopt);
  Settle();
  // One millisecond before the moment of collection, so the snapshot has no valid age. The refused
  // ask collects again at the new time, which is why the last ask reports 0.
  clock_.Set(4'999'999);
  EXPECT_EQ(AskAge(), std::nullopt);
  Settle();
  EXPECT_EQ(AskAge(), 0);
}

// The tunnel data's age at the answer, in the reply's freshness_ms: the snapshot's age is added,
// and a sum above seven days is left out.
TEST_F(SnapshotServiceTest, AddsTheAgeToFreshness) {
  struct Case {
    std::optional<uint64_t> freshness;
    uint64_t age;
    std::optional<int64_t> reported;
  };
  // The limit is 604,800,000 ms, seven days: 604,798,000 + 2,000 just reaches it and is reported,
  // 604,799,000 + 2,000 passes it and is left out. UINT64_MAX + 1 would wrap to 0 in plain
  // unsigned arithmetic and look perfectly fresh, so it must be left out too.
  const Case cases[] = {
      {604'799'000, 2000, std::nullopt},
      {604'798'000, 2000, 604'800'000},
      {0, 8000, 8000},
      {std::nullopt, 1000, std::nullopt},
      {UINT64_MAX, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freshness.value_or(0));
    sources_.descriptions = {FakeSnapshotSources::Verified(1)};
    sources_.descriptions[0].wireguard_active = true;
    sources_.wireguard.active = true;
    sources_.wireguard.connected = true;
    sources_.wireguard.freshness_ms = c.freshness;
    // Drops whatever an earlier case collected, so the next ask is pending and collects this
    // case's sources.
    service_.InvalidateSnapshot();
    EXPECT_EQ(AskAge(), std::nullopt);
    Settle();
    // Moved only after the collection has finished, so the whole advance counts as the snapshot's
    // age.
    clock_.Advance(c.age);
    const TypedValueMap reply = Ask();
    ASSERT_FALSE(IsPending(reply));
    EXPECT_EQ(CheckAge(reply), static_cast<int64_t>(c.age));
    const TypedValueMap& snapshot = Section(reply, "snapshot");
    const auto freshness = snapshot.find(std::string_view("freshness_ms"));
    // A missing key compares as none, which is what the cases without a reported value expect.
    EXPECT_EQ(freshness == snapshot.end() ? std::nullopt : freshness->second.AsInt64(),
              c.reported);
  }
}

TEST_F(SnapshotServiceTest, StartsTheWorkerWithTheFirstRequestAndAnswersPendingAfterStop) {
  EXPECT_FALSE(worker_.HasWorker());
  EXPECT_EQ(AskAge(), std::nullopt);
  EXPECT_TRUE(worker_.HasWorker());
  Settle();
  service_.StopSnapshotService();
  EXPECT_EQ(AskAge(), std::nullopt);
  EXPECT_EQ(AskAge(), std::nullopt);
  // Both reads come from the collection before the stop. The asks after it neither serve that
  // finished snapshot nor start another collection.
  EXPECT_EQ(sources_.reads, 2);
}

// A connect under way: holds a module's lock on its own thread until it is let go.
class HeldLock {
 public:
  // Returns only once the thread owns the mutex, so the lock is certainly held from the caller's
  // next line on.
  explicit HeldLock(std::mutex& mutex) {
    std::promise<void> held;
    // The lock needs a thread of its own: a std::mutex must be unlocked by the thread that locked
    // it, and trying to lock it again from the owning thread is undefined.
    thread_ = std::thread([&mutex, &held, released = release_.get_future()] {
      const std::lock_guard lock(mutex);
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
  }
  // Covers a test that leaves early on a failed ASSERT: destroying a std::thread that is still
  // joinable ends the program.
  ~HeldLock() { Release(); }
  void Release() {
    // Makes a second call, such as the destructor's after an explicit release, do nothing; setting
    // the promise twice would throw.
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// A module whose lock a connect holds neither delays an answer nor gets its state served.
TEST_F(SnapshotServiceTest, NeverWaitsForAHeldModule) {
  // The sources describe a connected WireGuard tunnel throughout, so an "unknown" protocol below
  // comes from the held lock alone.
  sources_.descriptions[0].wireguard_active = true;
  sources_.wireguard.active = true;
  sources_.wireguard.connected = true;

  // Collected while the module is held: its part is empty (and so current).
  HeldLock connect(sources_.wireguard_module);
  EXPECT_EQ(AskAge(), std::nullopt);
  Settle();
  const TypedValueMap during = Ask();
  ASSERT_FALSE(IsPending(during));
  EXPECT_EQ(Protocol(during), "unknown");
  connect.Release();

  // Collected while free, checked while a new connect holds the module: not current.
  EXPECT_EQ(AskAge(), std::nullopt);
  Settle();
  HeldLock second_connect(sources_.wireguard_module);
  EXPECT_EQ(AskAge(), std::nullopt);
  Settle();  // the collection this queued ran while the module was held
  second_connect.Release();
  // The empty part collected under the lock is served even though the module is free again. This
  // ask uses that snapshot up, so the next one is pending and collects the real state.
  EXPECT_EQ(Protocol(Ask()), "unknown");

  EXPECT_EQ(AskAge(), std::nullopt);
  Settle();
  EXPECT_EQ(Protocol(Ask()), "wireguard");
}

// Even a collection that is stuck (a source that waits, which none of ours may do) leaves every
// answer immediate: the request only ever takes what the worker finished.
TEST(SnapshotServiceStuck, AnswersPendingWhileACollectionIsStuck) {
  class StuckSources final : public SnapshotSources {
   public:
    std::mutex module;
    // Atomic because the worker's thread sets it while the test's thread polls it.
    std::atomic<bool> entered{false};
    protection::FilteringDiagnostics DescribeForDiagnostics() override {
      entered = true;
      const std::lock_guard lock(module);
      return FakeSnapshotSources::Verified(1);
    }
    // This and the other checks below always say current, so only an invalidation or the missing
    // result can keep a snapshot from being served.
    bool IsSnapshotCurrent(const protection::FilteringDiagnostics&) override { return true; }
    void ProbeWireGuardForDiagnostics(TunnelDiagnostics&, std::string_view,
                                      wireguard::NetworkChecks) override {}
    bool IsWireGuardProbeCurrent(std::string_view, const TunnelDiagnostics&) override {
      return true;
    }
    void ProbeOpenVpnForDiagnostics(TunnelDiagnostics&, std::string_view,
                                    openvpn::OpenVpnProbeDepth) override {}
    bool IsOpenVpnProbeCurrent(std::string_view, const TunnelDiagnostics&) override {
      return true;
    }
    network::DcoDriverStatus QueryDcoDriverStatus() override { return {}; }
  };
  StuckSources sources;
  platform::FakeClock clock;
  std::optional<SnapshotService> service(std::in_place, sources, clock);
  SnapshotServiceTesting worker(*service);
  // Declared after the service and so destroyed first: if an ASSERT leaves the test early, the
  // stuck collection is let go before the service is torn down.
  HeldLock connect(sources.module);
  EXPECT_EQ(service->CollectSnapshotRequest(kOwner, true, false), PendingSnapshotMap(true, false));
  // Waits at most 1000 times 10 ms, about ten seconds, for the worker to reach the blocked source;
  // asking earlier would not prove anything about a stuck collection.
  for (int wait = 0; wait < 1000 && !sources.entered; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sources.entered);
  for (int ask = 0; ask < 3; ++ask) {
    EXPECT_EQ(service->CollectSnapshotRequest(kOwner, true, false),
              PendingSnapshotMap(true, false));
    // Marks the collection in progress as outdated, so its result must not be served once it gets
    // through.
    service->InvalidateSnapshot();
  }
  // The short wait has to run out, which shows that the answers above were given while the
  // collection was still blocked.
  EXPECT_FALSE(worker.WaitUntilSettled(std::chrono::milliseconds(50)));
  connect.Release();
  ASSERT_TRUE(worker.WaitUntilSettled());
  EXPECT_EQ(service->CollectSnapshotRequest(kOwner, true, false),
            PendingSnapshotMap(true, false));  // the stuck one was invalidated meanwhile
  ASSERT_TRUE(worker.WaitUntilSettled());
  // Served at last: the ask before it queued a collection that no invalidation followed.
  EXPECT_FALSE(IsPending(*service->CollectSnapshotRequest(kOwner, true, false)));
}

}  // namespace
}  // namespace kivovpn::snapshot
