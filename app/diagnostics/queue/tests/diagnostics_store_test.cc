// The store channel's wrapper against a scripted desktop client on a real messenger pair: each
// operation's method and exact argument map, and calls that go out one at a time in the order
// they were made, whatever the one before them answered.
#include "app/diagnostics/queue/diagnostics_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/queue/testing/queued_report_bodies.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::RunTask;
using testing::ScriptedAnswer;
using testing::TurnLoopUntil;

constexpr int64_t kGeneration = 7;
// 2026-01-01T00:00:00.250Z, and the same plus a day.
constexpr int64_t kCreatedMs = 1'767'225'600'250;
constexpr int64_t kExpiresMs = kCreatedMs + 86'400'000;

UtcInstant At(int64_t microseconds) { return UtcInstant(std::chrono::microseconds(microseconds)); }

class DiagnosticsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RequireCoreApplication(); }

  // Declaration order matters: the client and the scripted end are built on pair_, and store_ on
  // channels_, and they are destroyed in the reverse order.
  engine::MessengerPair pair_;
  ChannelClient channels_{pair_.app()};
  testing::ScriptedChannelEnd end_{pair_, kDiagnosticsStoreChannel};
  DiagnosticsStore store_{channels_};
};

TEST_F(DiagnosticsStoreTest, EachOperationSendsItsMethodAndArguments) {
  end_.ScriptEvery(ScriptedAnswer::Value(TypedValue()));
  const std::string id = testing::ReportId(1);
  const std::string body = testing::SimpleReportBody(id, "2026-01-01T00:00:00.250Z", false);
  const FrozenDiagnosticReport report =
      testing::SimpleReport(id, "2026-01-01T00:00:00.250Z", false);

  // The order of these nine calls is the order of kExpected, which is matched by index; a call
  // added here needs its row at the same place.
  RunTask(store_.ReadState(kGeneration));
  RunTask(store_.BindSession("acct-1", kGeneration, true));
  RunTask(store_.BindSession(std::nullopt, kGeneration, false));
  RunTask(store_.SetConsent(true, kGeneration));
  RunTask(store_.Enqueue(kGeneration, report));
  // A time before the epoch rounds down as well: -1.5 ms is -2 ms.
  RunTask(store_.MarkAttempt(At(-1'500), true, kGeneration, id));
  // An empty update still sends each key: the unset optionals go out as null and the pause flag as
  // false, and are not left out.
  RunTask(store_.UpdateReport(kGeneration, id, {}));
  // The 999 µs above the whole millisecond are dropped, so next_attempt_at is expected as plain
  // kCreatedMs.
  RunTask(store_.UpdateReport(kGeneration, id,
                              {.next_attempt_at = At(kCreatedMs * 1000 + 999),
                               .account_retry_after = At(kExpiresMs * 1000),
                               .paused_for_auth = true,
                               .terminal_code = "not_found"}));
  RunTask(store_.Remove(kGeneration, id));

  const TypedValue null;
  // Some expected values have no counterpart in the calls above: notice_version 1 with setConsent,
  // and with enqueue the expiry a day after creation, zero counts and nulls for a new report.
  const struct {
    std::string method;
    TypedValueMap arguments;
  } kExpected[] = {
      {"readState", {{"generation", kGeneration}}},
      {"bindSession",
       {{"account_id", "acct-1"}, {"generation", kGeneration}, {"purge_previous", true}}},
      {"bindSession",
       {{"account_id", null}, {"generation", kGeneration}, {"purge_previous", false}}},
      {"setConsent",
       {{"generation", kGeneration}, {"enabled", true}, {"notice_version", int64_t{1}}}},
      {"enqueue",
       {{"generation", kGeneration},
        {"report_id", id},
        {"body", testing::Bytes(body)},
        {"created_at", kCreatedMs},
        {"expires_at", kExpiresMs},
        {"manual", false},
        {"attempts", int64_t{0}},
        {"automatic_attempts", int64_t{0}},
        {"next_attempt_at", null},
        {"paused_for_auth", false},
        {"terminal_code", null}}},
      {"markAttempt",
       {{"generation", kGeneration}, {"report_id", id}, {"at", int64_t{-2}}, {"automatic", true}}},
      {"updateReport",
       {{"generation", kGeneration},
        {"report_id", id},
        {"next_attempt_at", null},
        {"account_retry_after", null},
        {"paused_for_auth", false},
        {"terminal_code", null}}},
      {"updateReport",
       {{"generation", kGeneration},
        {"report_id", id},
        {"next_attempt_at", kCreatedMs},
        {"account_retry_after", kExpiresMs},
        {"paused_for_auth", true},
        {"terminal_code", "not_found"}}},
      {"remove", {{"generation", kGeneration}, {"report_id", id}}},
  };
  const auto& calls = end_.calls();
  ASSERT_EQ(calls.size(), std::size(kExpected));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, kExpected[i].method) << i;
    // Whole maps are compared, so an extra key fails as surely as a missing or wrong one.
    EXPECT_EQ(calls[i].arguments, TypedValue(kExpected[i].arguments)) << kExpected[i].method;
  }
}

TEST_F(DiagnosticsStoreTest, CallsGoOutOneAtATimeInCallOrder) {
  // Answers are held back until the test gives them, so the test decides when each call ends and
  // can look at what is out meanwhile.
  end_.ScriptEvery(ScriptedAnswer::Late());
  struct Outcome {
    bool done = false;
    std::string result;
  };
  std::vector<std::shared_ptr<Outcome>> outcomes;
  // Starts a task and records how it ends. Only ChannelError is turned into a result; after
  // anything else done stays false and the wait in the loop below fails.
  const auto watch = [&](QCoro::Task<> task) {
    auto outcome = std::make_shared<Outcome>();
    outcomes.push_back(outcome);
    // The task and the outcome are parameters, not captures: the lambda object is gone after this
    // statement, while parameters live in the coroutine's frame. The returned Task is dropped,
    // since a QCoro coroutine starts at once and runs on without it.
    [](QCoro::Task<> inner, std::shared_ptr<Outcome> into) -> QCoro::Task<> {
      try {
        co_await std::move(inner);
        into->result = "ok";
      } catch (const ChannelError& error) {
        into->result = error.code();
      }
      into->done = true;
    }(std::move(task), outcome);
  };
  // Ten calls in one turn, as a burst of queued reports makes them.
  const std::string id = testing::ReportId(3);
  // Call n therefore carries generation n / 2 and is a remove when n is even: call 7 is setConsent
  // with generation 3.
  for (int i = 0; i < 5; ++i) {
    watch(store_.Remove(i, id));
    watch(store_.SetConsent(i % 2 == 0, i));
  }
  for (size_t answered = 0; answered < outcomes.size(); ++answered) {
    ASSERT_TRUE(TurnLoopUntil([&] { return end_.HeldCount() == 1; })) << answered;
    // Exactly one is out, and it is the next in call order.
    EXPECT_EQ(end_.calls().size(), answered + 1);
    const TypedValue expected_generation(static_cast<int64_t>(answered / 2));
    EXPECT_EQ(*codec::Find(*end_.calls().back().arguments.AsMap(), "generation"),
              expected_generation);
    EXPECT_EQ(end_.calls().back().method, answered % 2 == 0 ? "remove" : "setConsent");
    // Taking the call off the held list brings the count back to 0, so the wait at the top of the
    // next round can only be met by a new call.
    std::optional<testing::ScriptedChannelEnd::HeldCall> held = end_.TakeOldestHeld();
    // Every third fails: the next call goes out all the same.
    if (answered % 3 == 0) {
      // That is calls 0, 3, 6 and 9, and the failure must reach its own caller as a code.
      held->result->Error("diagnostics_storage_failed", "", std::nullopt);
    } else {
      held->result->Success(std::nullopt);
    }
    ASSERT_TRUE(TurnLoopUntil([&] { return outcomes[answered]->done; }));
    EXPECT_EQ(outcomes[answered]->result, answered % 3 == 0 ? "diagnostics_storage_failed" : "ok");
    // The later calls have had no answer yet, so one already done would have ended without its
    // own.
    for (size_t later = answered + 1; later < outcomes.size(); ++later) {
      EXPECT_FALSE(outcomes[later]->done) << later;
    }
  }
  EXPECT_EQ(end_.HeldCount(), 0u);
}

}  // namespace
}  // namespace kivovpn::app
