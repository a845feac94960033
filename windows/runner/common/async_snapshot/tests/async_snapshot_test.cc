/*
 * Drives AsyncSnapshot through scripted sequences of calls and checks what each Get hands out and
 * how many collections ran. A ScriptedCollector runs on the snapshot's worker thread and numbers
 * its collections, while the test thread steers it through flags under a shared mutex.
 * AsyncSnapshotTesting supplies the wait that makes the next Get predictable. The table of
 * scenarios covers the state machine, and the separate tests cover the lazy worker start, the
 * default failed result and the contents of the request.
 */
#include "windows/runner/common/async_snapshot/async_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/common/async_snapshot/testing/async_snapshot_testing.h"

namespace kivovpn_diagnostics {
namespace {

using namespace std::chrono_literals;

// The number of the collection that made it; 0 is the record of a failed collection.
struct Payload {
  int collection = 0;
  static Payload Init() { return {}; }
};

using Snapshot = AsyncSnapshot<Payload>;

// A collector the test steers: it can be held inside a collection, made to throw, or made to
// throw so that even the failed result cannot be made (the worker loop itself fails).
class ScriptedCollector {
 public:
  // Runs on the worker thread. It counts itself before it waits, so that AwaitCollection can see a
  // collection that is being held.
  Payload Collect(const Snapshot::Request& /*request*/) {
    std::unique_lock lock(mutex_);
    const int number = ++collections_;
    changed_.notify_all();
    // The wait gives up the mutex, which lets the test thread call Release or read the count
    // meanwhile.
    changed_.wait(lock, [this] { return !held_; });
    // Looked at after the hold, so a failure can still be requested while the collection is held.
    // The flag is cleared before the throw, which limits the failure to one collection.
    if (fail_next_) {
      fail_next_ = false;
      throw std::runtime_error("collection failed");
    }
    return Payload{number};
  }
  // Called by the snapshot after the collector has thrown. A throw from here leaves the worker
  // loop, and RunWorkerGuarded then marks the instance as stopped.
  Payload MakeInit() {
    const std::lock_guard lock(mutex_);
    if (init_fails_) throw std::runtime_error("no failed result either");
    return Payload::Init();
  }

  void Hold() { Set(held_, true); }
  void Release() { Set(held_, false); }
  void FailNext() { Set(fail_next_, true); }
  void FailInit() { Set(init_fails_, true); }
  // Until the worker is inside collection number `number`.
  bool AwaitCollection(int number) {
    std::unique_lock lock(mutex_);
    // Compares with >= because the count may already have moved past `number`. The limit of 10
    // seconds turns a missing collection into a test failure instead of a hang.
    return changed_.wait_for(lock, 10s, [&] { return collections_ >= number; });
  }
  int collections() {
    const std::lock_guard lock(mutex_);
    return collections_;
  }

 private:
  // Changes the flag under the mutex and wakes the waiters, so a collection waiting on `held_`
  // sees the release.
  void Set(bool& flag, bool value) {
    const std::lock_guard lock(mutex_);
    flag = value;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Collections begun, including those that throw; the first one gets number 1.
  int collections_ = 0;
  bool held_ = false;
  bool fail_next_ = false;
  bool init_fails_ = false;
};

enum class Op {
  kGet,          // expects `served`: the collection handed out, or kNothing
  kSettle,       // waits until the worker neither collects nor has a request queued
  kHold,         // the next collection stays inside the collector until kRelease
  kRelease,
  kAwait,        // until collection number `served` has begun
  kInvalidate,
  kStop,
  kStopHeld,     // Stop while a collection is held; the collection is let go 50 ms later
  kFailNext,     // the next collection throws
  kFailLoop,     // the next collection throws and the failed result cannot be made
};
// Differs from every payload number: 0 marks a failed collection and real ones start at 1.
constexpr int kNothing = -1;

struct Step {
  Op op;
  // For kGet the expected collection, for kAwait the number to wait for; the other operations
  // ignore it.
  int served = kNothing;
  std::string_view key = "S-1-22-1-1000";
  bool flag_a = true;
  bool flag_b = false;
};

struct Scenario {
  std::string_view name;
  std::vector<Step> steps;
  // Also counts collections that failed or whose result was dropped.
  int collections;  // collections run in all
};

const Step kGet{Op::kGet};
const Step kSettle{Op::kSettle};

Step Served(int collection) { return {Op::kGet, collection}; }
Step GetAs(std::string_view key, bool flag_a, bool flag_b, int served = kNothing) {
  return {Op::kGet, served, key, flag_a, flag_b};
}

// In the scenario with two alternating callers, the first Get queues collection 1. The second
// caller's Get takes that result out of the cache, finds another request on it, drops it and
// queues collection 2. The first caller then drops 2 in the same way and queues 3, which its last
// Get receives, so three collections serve one result.
const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"first call pending, then served once, then pending again",
       {kGet, kSettle, Served(1), kGet, kSettle, Served(2)},
       2},
      {"calls during a collection queue nothing and take its result afterwards",
       {{Op::kHold}, kGet, {Op::kAwait, 1}, kGet, GetAs("S-1-22-1-1001", true, false),
        {Op::kRelease}, kSettle, Served(1)},
       1},
      {"an invalidation during a collection discards its result",
       {{Op::kHold}, kGet, {Op::kAwait, 1}, {Op::kInvalidate}, {Op::kRelease}, kSettle, kGet,
        kSettle, Served(2)},
       2},
      {"an invalidation drops the cached result",
       {kGet, kSettle, {Op::kInvalidate}, kGet, kSettle, Served(2)},
       2},
      {"a throwing collector gives the failed record",
       {{Op::kFailNext}, kGet, kSettle, Served(0), kGet, kSettle, Served(2)},
       2},
      {"two callers alternating drop each other's result",
       {GetAs("S-1-22-1-1000", true, false), kSettle, GetAs("S-1-22-1-1001", false, true),
        kSettle, GetAs("S-1-22-1-1000", true, false), kSettle,
        GetAs("S-1-22-1-1000", true, false, 3)},
       3},
      {"both flags belong to the request",
       {GetAs("S-1-22-1-1000", true, false), kSettle, GetAs("S-1-22-1-1000", false, false),
        kSettle, GetAs("S-1-22-1-1000", false, true), kSettle,
        GetAs("S-1-22-1-1000", false, true, 3)},
       3},
      {"after Stop nothing is served or collected",
       {kGet, kSettle, {Op::kStop}, kGet, kGet},
       1},
      {"Stop waits for a running collection and drops its result",
       {{Op::kHold}, kGet, {Op::kAwait, 1}, {Op::kStopHeld}, kGet},
       1},
      {"a failing worker loop stops the instance for good",
       {{Op::kFailNext}, {Op::kFailLoop}, kGet, kSettle, kGet, kSettle, kGet},
       1},
  };
  return scenarios;
}

TEST(AsyncSnapshot, StateMachine) {
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    // Declared before the snapshot and so destroyed after it: the snapshot's destructor joins the
    // worker, which may still be using the collector.
    ScriptedCollector collector;
    Snapshot snapshot([&](const Snapshot::Request& request) { return collector.Collect(request); },
                      [&] { return collector.MakeInit(); });
    AsyncSnapshotTesting<Payload> worker(snapshot);
    int index = 0;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(::testing::Message() << "step " << index++);
      switch (step.op) {
        case Op::kGet: {
          const std::optional<Payload> got = snapshot.Get(step.key, step.flag_a, step.flag_b);
          // An empty result is mapped to kNothing, so one comparison covers both outcomes.
          EXPECT_EQ(got ? got->collection : kNothing, step.served);
          break;
        }
        case Op::kSettle:
          ASSERT_TRUE(worker.WaitUntilSettled());
          break;
        case Op::kHold:
          collector.Hold();
          break;
        case Op::kRelease:
          collector.Release();
          break;
        case Op::kAwait:
          ASSERT_TRUE(collector.AwaitCollection(step.served));
          break;
        case Op::kInvalidate:
          snapshot.Invalidate();
          break;
        case Op::kStop:
          snapshot.Stop();
          break;
        case Op::kStopHeld: {
          // Stop blocks until the held collection returns, so the release has to come from another
          // thread. The delay gives Stop time to begin waiting first.
          std::thread release([&] {
            std::this_thread::sleep_for(50ms);
            collector.Release();
          });
          snapshot.Stop();
          // A std::thread that is destroyed while still joinable ends the process.
          release.join();
          break;
        }
        case Op::kFailNext:
          collector.FailNext();
          break;
        case Op::kFailLoop:
          // Affects MakeInit alone, which runs after a collector has thrown; the scenario
          // therefore puts kFailNext before this step.
          collector.FailInit();
          break;
      }
    }
    // A last Get may have queued a collection, and it has to finish before the count is compared.
    // A stopped instance counts as settled too, since its request and its collecting flag are
    // cleared.
    ASSERT_TRUE(worker.WaitUntilSettled());
    EXPECT_EQ(collector.collections(), scenario.collections);
    collector.Release();
  }
}

// Invalidate only changes state, so the thread must not exist until a Get has something to
// collect.
TEST(AsyncSnapshot, StartsItsWorkerWithTheFirstRequest) {
  ScriptedCollector collector;
  Snapshot snapshot([&](const Snapshot::Request& request) { return collector.Collect(request); });
  AsyncSnapshotTesting<Payload> worker(snapshot);
  snapshot.Invalidate();
  EXPECT_FALSE(worker.HasWorker());
  EXPECT_FALSE(snapshot.Get("S-1-22-1-1000", true, false));
  EXPECT_TRUE(worker.HasWorker());
  ASSERT_TRUE(worker.WaitUntilSettled());
  EXPECT_EQ(collector.collections(), 1);
}

// The constructor without a factory uses Payload::Init, whose collection number is 0. The failure
// comes back as a value, so the second Get is not empty.
TEST(AsyncSnapshot, WithoutAFactoryAFailedCollectionGivesTheInitRecord) {
  Snapshot snapshot([](const Snapshot::Request&) -> Payload { throw std::runtime_error("x"); });
  AsyncSnapshotTesting<Payload> worker(snapshot);
  EXPECT_FALSE(snapshot.Get("S-1-5-18", false, false));
  ASSERT_TRUE(worker.WaitUntilSettled());
  const std::optional<Payload> got = snapshot.Get("S-1-5-18", false, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->collection, 0);
}

TEST(AsyncSnapshot, TheRequestCarriesKeyFlagsAndGeneration) {
  // Filled on the worker thread and read here after WaitUntilSettled, which takes the same mutex
  // the worker releases after collecting, so the accesses do not overlap.
  std::vector<Snapshot::Request> seen;
  Snapshot snapshot([&](const Snapshot::Request& request) {
    seen.push_back(request);
    return Payload{1};
  });
  AsyncSnapshotTesting<Payload> worker(snapshot);
  // Each call raises the generation by one, from 0 to the 2 expected in the request below.
  snapshot.Invalidate();
  snapshot.Invalidate();
  snapshot.Get("S-1-22-1-1000", false, true);
  ASSERT_TRUE(worker.WaitUntilSettled());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Snapshot::Request{"S-1-22-1-1000", false, true, 2}));
}

}  // namespace
}  // namespace kivovpn_diagnostics
