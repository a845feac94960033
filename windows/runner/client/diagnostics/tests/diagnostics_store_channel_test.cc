/*
 * Drives the diagnostics store channel from the application's end of a messenger pair, against a
 * real encrypted store in a temporary root. A malformed or stale call is answered inside the call,
 * while an accepted one becomes a job for the channel's worker, which posts to the window when the
 * job is finished. The reply arrives once the test thread delivers the results, so each finished
 * job must be counted exactly once in finished_. Holding the store's mutex stops the worker, which
 * lets a test build up a queue in a known order before anything runs.
 */
#include "windows/runner/client/diagnostics/diagnostics_store_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/client/diagnostics/file_store.h"
#include "windows/runner/client/diagnostics/store_mutex.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;
using Response = std::shared_ptr<std::optional<MethodResponse>>;

// The channel, the mutex and the direct store access must all use this user, or they would not
// meet at the same store.
constexpr uint32_t kTestUid = 4261;
// Where the settable clock starts, in milliseconds. Times in the tests are offsets from it, such
// as 3'600'000 for one hour.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr char kReportId[] = "0123abcd-0000-4000-8000-00000000002a";
// Limits how long a failing test can hang; a passing one goes on as soon as its condition holds.
constexpr auto kWait = std::chrono::seconds(20);

class SettableUtcClock final : public native_diagnostics::UtcClock {
 public:
  native_diagnostics::UtcTime Now() const override {
    return native_diagnostics::UtcTime(std::chrono::milliseconds(now_.load()));
  }
  void Set(int64_t ms) { now_ = ms; }

 private:
  // Atomic because the test sets it while the worker may be reading it.
  std::atomic<int64_t> now_{kNow};
};

// The main window as the worker sees it: counts the posts; the test delivers on its own thread.
class RecordingWindow final : public WindowMessageTarget {
 public:
  bool Post(uint32_t message) override {
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(message, kStoreResultsMessage);
    // Counts up and is never reset, so WaitForPosts takes a total since the fixture was made, and
    // posts that came before the wait still count.
    ++posts_;
    posted_.notify_all();
    return true;
  }
  bool WaitForPosts(size_t count) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, kWait, [&] { return posts_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  size_t posts_ = 0;
};

// The key must be in the map, because the lookup result is dereferenced without a check.
const TypedValue& At(const TypedValueMap& map, std::string_view key) {
  return map.find(key)->second;
}

// The generation given here replaces one already in `more`.
TypedValue Args(int64_t generation, TypedValueMap more = {}) {
  more.insert_or_assign(TypedValue("generation"), TypedValue(generation));
  return TypedValue(std::move(more));
}

// A report with the two-byte body "{}" that expires one hour after kNow; the idle purge test moves
// its clock to exactly that moment.
TypedValueMap Enqueue(std::string id = kReportId, bool manual = true) {
  return TypedValueMap{{"report_id", std::move(id)},
                       {"body", std::vector<uint8_t>{'{', '}'}},
                       {"created_at", kNow},
                       {"expires_at", kNow + 3'600'000},
                       {"manual", manual}};
}

class DiagnosticsStoreChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.MakeUserHome(kTestUid));
    fs::create_directories(root_.paths().SessionRun(0).parent_path());
  }

  // Separate from SetUp so that a test can choose the idle interval. The default of 60 seconds
  // keeps the idle purge out of tests that are not about it.
  void Open(std::chrono::milliseconds idle = std::chrono::seconds(60)) {
    channel_.emplace(messengers_.host(), window_,
                     DiagnosticsStoreEnvironment{.paths = root_.paths(),
                                                 .user = platform::CallerToken::FromUid(kTestUid),
                                                 .wall_clock = wall_clock_,
                                                 .clock = platform::SystemClock(),
                                                 .sleeper = platform::SystemSleeper(),
                                                 .idle_purge_interval = idle});
  }

  // The answer may come long after this returns, on a delivery or at Reset, so the callback shares
  // ownership of the slot. An empty slot means that the call is still waiting.
  Response Call(std::string_view method, std::optional<TypedValue> arguments) {
    auto got = std::make_shared<std::optional<MethodResponse>>();
    app_.InvokeMethod(method, std::move(arguments),
                      [got](MethodResponse response) { *got = std::move(response); });
    return got;
  }

  // Waits until `count` more jobs have finished, then delivers, as the main window does.
  void Deliver(size_t count = 1) {
    // Adds to the running total before waiting. After one earlier job, for example, Deliver(4)
    // waits for the fifth post. Calls refused at once post nothing and must not be counted.
    finished_ += count;
    ASSERT_TRUE(window_->WaitForPosts(finished_));
    channel_->DeliverResults();
  }

  // A call that is queued and answered on the next delivery.
  MethodResponse Run(std::string_view method, TypedValue arguments) {
    const Response got = Call(method, std::move(arguments));
    // Not a race with a fast worker: a finished job's reply is held back until DeliverResults runs
    // on this thread.
    EXPECT_FALSE(got->has_value()) << method << " answered at once";
    Deliver();
    EXPECT_TRUE(got->has_value()) << method;
    // The default response keeps a missing answer from crashing the test after the expectation
    // above has failed.
    return got->value_or(MethodResponse{});
  }

  // Without a reason the details must be null or absent, which are treated alike. That separates a
  // refusal at the call, with no reason, from a job cancelled later, which carries
  // "operation_cancelled".
  static void ExpectError(const Response& got, std::string_view code,
                          std::optional<std::string_view> reason = std::nullopt) {
    ASSERT_TRUE(got->has_value()) << code;
    ASSERT_EQ((*got)->kind, MethodResponse::Kind::kError) << code;
    EXPECT_EQ((*got)->error.code, code);
    EXPECT_EQ((*got)->error.message, "");
    const TypedValue details =
        reason ? TypedValue(TypedValueMap{{"reason", std::string(*reason)}}) : TypedValue();
    EXPECT_EQ((*got)->error.details.value_or(TypedValue()), details) << code;
  }
  static void ExpectSuccess(const MethodResponse& response) {
    EXPECT_EQ(response.kind, MethodResponse::Kind::kSuccess) << response.error.code;
  }

  // Holding the store keeps the worker from running anything until it is let go.
  std::unique_ptr<diagnostics::StoreMutex> HoldStore() {
    // A second mutex object for the same root and user, so it contends with the worker's.
    // Destroying it lets the worker go on.
    auto held = std::make_unique<diagnostics::StoreMutex>(
        root_.paths(), kTestUid, platform::SystemClock(), platform::SystemSleeper());
    EXPECT_TRUE(held->Acquire());
    return held;
  }

  // Reads the file directly, past the channel, and so takes the mutex first. A store whose file
  // was deleted reads without error as having no reports.
  size_t StoredReports() {
    const auto held = HoldStore();
    diagnostics::PendingStoreState state;
    EXPECT_EQ(store_.Read(state), "");
    return state.reports.size();
  }

  platform::TempRoot root_;
  SettableUtcClock wall_clock_;
  engine::MessengerPair messengers_;
  engine::MethodChannel app_{std::string(kDiagnosticsStoreChannelName), messengers_.app()};
  // Shared with the channel, so the window exists for as long as either side holds it.
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  diagnostics::FileStore store_{root_.paths(), platform::CallerToken::FromUid(kTestUid)};
  // Declared after the clock and the messenger that it refers to, so it is destroyed before them.
  std::optional<DiagnosticsStoreChannel> channel_;
  size_t finished_ = 0;
};

TEST_F(DiagnosticsStoreChannelTest, CallsAreCheckedAgainstTheSession) {
  Open();
  // The expectations up to the first bind need no delivery, as these calls are refused before they
  // reach the worker. A missing, negative or non-integer generation is malformed, while 0 is well
  // formed but belongs to no bound session.
  ExpectError(Call("readState", std::nullopt), "invalid_argument");
  ExpectError(Call("readState", TypedValue(TypedValueMap{})), "invalid_argument");
  ExpectError(Call("readState", Args(-1)), "invalid_argument");
  ExpectError(Call("readState", TypedValue(TypedValueMap{{"generation", "5"}})),
              "invalid_argument");
  ExpectError(Call("readState", Args(0)), "diagnostics_stale_session");

  ExpectSuccess(Run("bindSession", Args(5, {{"account_id", "acct-1"}})));
  // The generation must match exactly, so 4 and 6 are both stale in session 5. A bind has to be
  // newer than the current session, so binding 5 again is stale too.
  ExpectError(Call("readState", Args(4)), "diagnostics_stale_session");
  ExpectError(Call("readState", Args(6)), "diagnostics_stale_session");
  ExpectError(Call("bindSession", Args(5, {{"account_id", "acct-1"}})),
              "diagnostics_stale_session");
  // An empty account and one of 129 characters are refused. Generation 6 is not used up by these
  // failed binds.
  ExpectError(Call("bindSession", Args(6, {{"account_id", ""}})), "invalid_argument");
  ExpectError(Call("bindSession", Args(6, {{"account_id", std::string(129, 'a')}})),
              "invalid_argument");
  ExpectError(Call("setConsent", Args(5, {{"enabled", true}, {"notice_version", 2}})),
              "invalid_argument");
  ExpectError(Call("setConsent", Args(5, {{"enabled", true}})), "invalid_argument");
  ExpectError(Call("enqueue", Args(5, {{"report_id", kReportId}})), "invalid_argument");
  // One code has a capital letter and the other a hyphen; each is enough for a refusal.
  for (const char* code : {"Bad", "a-b"}) {
    ExpectError(Call("updateReport", Args(5, {{"report_id", kReportId}, {"terminal_code", code}})),
                "invalid_argument");
  }
  const Response unknown = Call("purge", Args(5));
  ASSERT_TRUE(unknown->has_value());
  EXPECT_EQ((*unknown)->kind, MethodResponse::Kind::kNotImplemented);

  // The session of generation 5 still stands, and every method works in it.
  ExpectSuccess(Run("setConsent", Args(5, {{"notice_version", int64_t{1}}, {"enabled", true}})));
  ExpectSuccess(Run("enqueue", Args(5, Enqueue())));
  // The "at" value of 7 is accepted but not used: the recorded attempt below carries kNow.
  ExpectSuccess(Run("markAttempt", Args(5, {{"report_id", kReportId}, {"at", int64_t{7}}})));
  // Sets a limit one minute ahead of the stopped clock, so the next markAttempt, still at kNow,
  // falls inside it.
  ExpectSuccess(Run("updateReport",
                    Args(5, {{"report_id", kReportId}, {"account_retry_after", kNow + 60'000}})));
  // Queued like a valid call, since the limit is found when the job runs. That is why the refusal
  // needs a delivery and carries a reason.
  const Response limited = Call("markAttempt", Args(5, {{"report_id", kReportId}}));
  Deliver();
  ExpectError(limited, "diagnostics_rate_limited", "diagnostic_rate_limited");
  const MethodResponse state = Run("readState", Args(5));
  ExpectSuccess(state);
  const TypedValueMap& map = *state.value.AsMap();
  EXPECT_EQ(At(map, "automatic_consent"), TypedValue(true));
  EXPECT_EQ(At(map, "retry_after_until"), TypedValue(kNow + 60'000));
  const TypedValueMap& report = *At(map, "reports").AsList()->at(0).AsMap();
  EXPECT_EQ(At(report, "manual"), TypedValue(true)) << "enqueue without manual";
  // Still 1 after two markAttempt calls: the rate-limited one was not counted.
  EXPECT_EQ(At(report, "attempts"), TypedValue(int32_t{1}));
  EXPECT_EQ(*At(map, "rate_attempts").AsList(),
            (codec::TypedValueList{TypedValue(TypedValueMap{{"at", kNow}, {"automatic", false}})}))
      << "attempts are timed by the client's clock";
  ExpectSuccess(Run("remove", Args(5, {{"report_id", kReportId}})));
  EXPECT_EQ(StoredReports(), 0u);

  // Binding a null account succeeds but leaves no session, so even a call with the new generation
  // 7 is stale. The jump from 5 to 7 shows that generations may skip numbers.
  ExpectSuccess(Run("bindSession", Args(7, {{"account_id", TypedValue()}})));
  ExpectError(Call("readState", Args(7)), "diagnostics_stale_session");
}

TEST_F(DiagnosticsStoreChannelTest, NewerGenerationsAndClearsCancelWhatCameBefore) {
  Open();
  ExpectSuccess(Run("bindSession", Args(1, {{"account_id", "acct-1"}})));
  {
    auto held = HoldStore();
    const Response queued = Call("enqueue", Args(1, Enqueue()));
    const Response bind = Call("bindSession", Args(2, {{"account_id", "acct-1"}}));
    // Generation 1 is over as soon as the bind to 2 is accepted, although that bind is still
    // waiting for the store. This refusal comes at once and carries no reason.
    ExpectError(Call("enqueue", Args(1, Enqueue())), "diagnostics_stale_session");
    const Response queued_before_clear = Call("enqueue", Args(2, Enqueue()));
    const Response clear = Call("clear", Args(2));
    // A clear cancels earlier jobs but does not raise the generation, so 3 is still unknown here.
    ExpectError(Call("readState", Args(3)), "diagnostics_stale_session");
    held.reset();
    // Cancelled jobs post as well, so all four are counted: two enqueues, the bind and the clear.
    // The two calls refused above are not.
    Deliver(4);
    ExpectError(queued, "diagnostics_stale_session", "operation_cancelled");
    // The clear queued behind it started a new epoch before the bind ran.
    ExpectError(bind, "diagnostics_stale_session", "operation_cancelled");
    ExpectError(queued_before_clear, "diagnostics_stale_session", "operation_cancelled");
    ExpectSuccess(clear->value());
  }
  EXPECT_EQ(StoredReports(), 0u) << "nothing of the ended sessions was applied";

  // A job that already ran under an older session is answered stale, though it was applied.
  const Response ran = Call("enqueue", Args(2, Enqueue()));
  // Waits for the enqueue to finish without delivering it, which leaves its result undelivered
  // while the next bind changes the session.
  ASSERT_TRUE(window_->WaitForPosts(finished_ + 1));
  // Done by hand because Deliver was not called. Without it the next Run would be satisfied by
  // this job's post and could deliver before the bind has finished.
  ++finished_;
  ExpectSuccess(Run("bindSession", Args(3, {{"account_id", "acct-1"}})));
  ExpectError(ran, "diagnostics_stale_session", "operation_cancelled");
  // The report was stored before the session changed, and binding the same account again keeps it.
  EXPECT_EQ(StoredReports(), 1u);
}

TEST_F(DiagnosticsStoreChannelTest, FourInFlightAreBusyButBindAndClearPass) {
  Open();
  ExpectSuccess(Run("bindSession", Args(1, {{"account_id", "acct-1"}})));
  std::vector<Response> accepted;
  {
    auto held = HoldStore();
    // Four waiting reads fill the limit, so a fifth read and an enqueue are both refused as busy.
    for (int i = 0; i < 4; ++i) accepted.push_back(Call("readState", Args(1)));
    ExpectError(Call("readState", Args(1)), "diagnostics_busy");
    ExpectError(Call("enqueue", Args(1, Enqueue())), "diagnostics_busy");
    // The two clears and the bind are accepted beyond the limit, which makes seven jobs in all.
    // Leaving the block releases the store.
    accepted.push_back(Call("clear", Args(1, {{"revoke_consent", false}})));
    accepted.push_back(Call("bindSession", Args(2, {{"account_id", "acct-1"}})));
    accepted.push_back(Call("clear", Args(2)));
  }
  Deliver(accepted.size());
  // Only the last clear's session is current when the jobs run.
  for (size_t i = 0; i + 1 < accepted.size(); ++i) {
    ExpectError(accepted[i], "diagnostics_stale_session", "operation_cancelled");
  }
  ExpectSuccess(accepted.back()->value());
  // The finished jobs no longer count towards the limit, so an ordinary call is accepted again.
  ExpectSuccess(Run("readState", Args(2)));
}

TEST_F(DiagnosticsStoreChannelTest, ADamagedFileFailsReadsUntilAClearDeletesIt) {
  Open();
  ExpectSuccess(Run("bindSession", Args(1, {{"account_id", "acct-1"}})));
  // Sealed for the user, but not a store; and not sealed at all.
  std::vector<uint8_t> sealed_garbage;
  // Begins with the store's magic, but the 18 bytes after it are text instead of the encoded
  // fields, so it decrypts and then fails to decode.
  const std::string_view garbage = "KIVDIAG1 and nothing after";
  // Has to match what the store uses when it opens the file; otherwise this case would fail in
  // decryption, like the second one.
  const std::string_view entropy = "KivoVPN.DiagnosticsStore.v01";
  ASSERT_EQ(platform::DataProtector(root_.paths())
                .Protect(platform::CallerToken::FromUid(kTestUid),
                         {reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()},
                         u"KivoVPN diagnostics",
                         {reinterpret_cast<const uint8_t*>(entropy.data()), entropy.size()},
                         sealed_garbage),
            0u);
  const std::string_view unsealed = "not a sealed store";
  const struct {
    std::string content;
    std::string_view reason;
  } cases[] = {{std::string(sealed_garbage.begin(), sealed_garbage.end()), "storage_corrupt"},
               {std::string(unsealed), "storage_decryption_failed"}};
  const fs::path pending = store_.folder() / "pending.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Makes sure that there is a file to damage. In the second round it also shows that the store
    // takes reports again after the clear.
    ExpectSuccess(Run("enqueue", Args(1, Enqueue())));
    {
      // Written without holding the mutex, which works because Run has just waited for the one job
      // to finish and the worker is idle.
      std::ofstream out(pending, std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    const Response read = Call("readState", Args(1));
    Deliver();
    ExpectError(read, "diagnostics_storage_failed", c.reason);
    // A failed read leaves the damaged file in place; it goes with the explicit clear below.
    EXPECT_TRUE(fs::exists(pending));
    ExpectSuccess(Run("clear", Args(1)));
    EXPECT_FALSE(fs::exists(pending));
    // With the file gone, a read succeeds again as an empty store.
    ExpectSuccess(Run("readState", Args(1)));
  }
}

TEST_F(DiagnosticsStoreChannelTest, ShutdownAnswersTheRunningAndTheQueuedJobsStale) {
  Open();
  ExpectSuccess(Run("bindSession", Args(1, {{"account_id", "acct-1"}})));
  ExpectSuccess(Run("enqueue", Args(1, Enqueue())));
  auto held = HoldStore();
  const Response running = Call("readState", Args(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker waits for the store
  const Response queued = Call("markAttempt", Args(1, {{"report_id", kReportId}}));
  const Response clear = Call("clear", Args(1));
  // Reset has to wait for the running job, and that job waits for the store held here. Another
  // thread must therefore release it while Reset is in progress. This thread leaves `held` alone
  // until the join.
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.reset();
  });
  channel_->Reset();
  let_go.join();
  // Reset itself answers the three calls, with no Deliver. The missing reason sets these answers
  // apart from those of jobs cancelled by a newer session or a clear.
  for (const Response& got : {running, queued, clear})
    ExpectError(got, "diagnostics_stale_session");
  // One report was stored before the shutdown, so 0 shows that the clear took effect although its
  // caller was told it was stale.
  EXPECT_EQ(StoredReports(), 0u) << "the queued clear still ran its first stage";
  const Response after = Call("readState", Args(1));
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ((*after)->kind, MethodResponse::Kind::kNotImplemented) << "no handler any more";
}

TEST_F(DiagnosticsStoreChannelTest, AnIdleWorkerPurgesExpiredReports) {
  Open(std::chrono::milliseconds(20));
  ExpectSuccess(Run("bindSession", Args(1, {{"account_id", "acct-1"}})));
  ExpectSuccess(Run("enqueue", Args(1, Enqueue())));
  // Exactly the report's expires_at, so a report counts as expired at that moment and not just
  // after it.
  wall_clock_.Set(kNow + 3'600'000);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Sends no call to the channel, so the removal has to come from the idle worker. The deadline
  // uses the steady clock because the settable one stands still, and the pause leaves the store
  // free for the worker between checks.
  while (StoredReports() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(StoredReports(), 0u);
}

}  // namespace
}  // namespace kivovpn::client
