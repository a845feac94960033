// The bridge against a scripted desktop client on a real messenger pair, in virtual time: the
// answers as the channel delivers them, the polling of both collections and where each stops.
#include "app/diagnostics/bridge/diagnostics_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/evidence/diagnostic_snapshot.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono_literals;
using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using testing::ScriptedAnswer;

// The flag changes the check's result as well, so a test that sees "passed" knows it holds the
// finished answer and not an earlier, pending one.
TypedValue PendingSnapshot(bool pending) {
  return TypedValueMap{
      {"runtime", TypedValueMap{{"presence", "present"}, {"collection_pending", pending}}},
      {"checks", TypedValueList{TypedValueMap{{"id", "tunnel_connection"},
                                              {"result", pending ? "unknown" : "passed"}}}}};
}

TypedValue LocalSnapshot(bool pending) {
  return TypedValueMap{
      {"schema_version", int32_t{1}},
      {"collection_pending", pending},
      {"runtime", TypedValueMap{{"presence", "absent"}}},
      {"native_log", TypedValueMap{{"status", "absent"},
                                   {"win32_error", int32_t{2}},
                                   {"truncated", false},
                                   {"discarded_lines", int32_t{0}},
                                   {"events", TypedValueList{}}}},
  };
}

// Answers pending `pending_reads` times, then finished.
ScriptedAnswer PendingThenDone(std::shared_ptr<int> reads, int pending_reads,
                               TypedValue (*answer)(bool)) {
  // The count goes up with each read: with three pending reads, reads 0, 1 and 2 are pending and
  // read 3 is finished. It is shared so that the test can see afterwards how many reads were made.
  return ScriptedAnswer::Computed([reads, pending_reads, answer](const TypedValue&) {
    return ScriptedAnswer::Value(answer((*reads)++ < pending_reads));
  });
}

// Gives each test one messenger pair with the channel client on one end and the scripted client on
// the other. The order of the members matters: the timers are built on the clock, and the bridge
// keeps references to the channels, timers and clock, so it is declared last and destroyed first.
class DiagnosticsBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RequireCoreApplication(); }

  // Starts a task without waiting for its end, so the test can move virtual time while the task is
  // suspended. The outcome is shared with the awaiting side and later holds either the value or
  // the failure.
  template <typename T>
  std::shared_ptr<testing::detail::TaskOutcome<T>> Start(QCoro::Task<T> task) {
    auto outcome = std::make_shared<testing::detail::TaskOutcome<T>>();
    testing::detail::AwaitInto<T>(std::move(task), outcome);
    return outcome;
  }

  // Turns the loop and moves virtual time on in steps until the task ended (bounded); the time
  // it took.
  template <typename T>
  std::chrono::milliseconds RunOut(const std::shared_ptr<testing::detail::TaskOutcome<T>>& outcome,
                                   std::chrono::milliseconds step = 100ms) {
    const int64_t started = clock_.MonotonicMilliseconds();
    // The loop is settled before time moves, so that an answer under way can reach the task and
    // its next wait can begin at the current time. The second look at done keeps a finished task
    // from being charged one more step. At 10 ms a step, the 2000 turns allow 20 s, well past the
    // 8 s budget.
    for (int i = 0; i < 2000 && !outcome->done; ++i) {
      testing::SettleLoop();
      if (outcome->done) break;
      timers_.Advance(step);
    }
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(outcome->done);
    return std::chrono::milliseconds(clock_.MonotonicMilliseconds() - started);
  }

  size_t Calls(std::string_view method) const { return end_.ArgumentsOf(method).size(); }

  engine::MessengerPair pair_;
  ChannelClient channels_{pair_.app()};
  testing::ScriptedChannelEnd end_{pair_, kWindowsDiagnosticsChannel};
  testing::VirtualClock clock_;
  testing::VirtualTimerService timers_{clock_};
  DiagnosticsBridge bridge_{channels_, timers_, clock_};
};

TEST_F(DiagnosticsBridgeTest, ASnapshotWithoutPendingRuntimeIsAnsweredAtTheFirstRead) {
  // Each of these counts as finished for another reason: no runtime, a runtime that is not an
  // object, a runtime without the pending flag, and the flag set to false. The text "pending" is
  // not the flag and causes no second read.
  const TypedValue kAnswers[] = {
      TypedValueMap{{"checks", TypedValueList{}}},
      TypedValueMap{{"runtime", "pending"}},
      TypedValueMap{{"runtime", TypedValueMap{{"presence", "unknown"}}}},
      PendingSnapshot(false),
  };
  for (const TypedValue& answer : kAnswers) {
    end_.Script("collectSnapshot", ScriptedAnswer::Value(answer));
    // The recorded calls add up over the whole loop, so each answer is measured by the difference.
    const size_t before = Calls("collectSnapshot");
    const Json snapshot = testing::RunTask(bridge_.CollectSnapshot());
    EXPECT_EQ(Calls("collectSnapshot"), before + 1);
    EXPECT_TRUE(snapshot.is_object());
  }
  // Sent without arguments.
  EXPECT_TRUE(end_.calls().front().arguments.IsNull());
}

TEST_F(DiagnosticsBridgeTest, PollsEvery100MsUntilTheBrokersCollectionEnds) {
  auto reads = std::make_shared<int>(0);
  end_.Script("collectSnapshot", PendingThenDone(reads, 3, PendingSnapshot));
  auto outcome = Start(bridge_.CollectSnapshot());
  // Reads fall at 0, 100, 200 and 300 ms: three pending answers, three waits, and the fourth read
  // finishes. Steps of 10 ms let a shorter interval show, which steps of 100 ms would round up to
  // the expected time.
  EXPECT_EQ(RunOut(outcome, 10ms), 300ms);
  EXPECT_EQ(*reads, 4);
  EXPECT_EQ(outcome->value->at("checks")[0].at("result"), "passed");
  EXPECT_EQ(outcome->value->at("runtime").at("collection_pending"), false);
}

// Busy refusals while another broker call is pending, the first poll's as well as later ones, are
// polled again within the same bounds.
TEST_F(DiagnosticsBridgeTest, BusyPollsArePolledAgain) {
  const struct {
    std::string_view name;
    std::vector<int> busy_reads;  // the rest answer pending until read 3, then finished
  } kCases[] = {
      {"the first poll", {0}},
      {"the first polls", {0, 1, 2}},
      {"polls during the collection", {1, 2}},
  };
  // A refusal costs one wait, just as a pending answer does, so every case ends at read 3 after
  // 300 ms. In the second case no pending answer is ever seen, and the finished snapshot is still
  // accepted because its runtime is present.
  for (const auto& c : kCases) {
    auto reads = std::make_shared<int>(0);
    end_.Script("collectSnapshot",
                ScriptedAnswer::Computed([reads, busy = c.busy_reads](const TypedValue&) {
                  const int read = (*reads)++;
                  if (std::find(busy.begin(), busy.end(), read) != busy.end()) {
                    return ScriptedAnswer::Error("runtime_status_unavailable",
                                                 "The VPN runtime is busy.");
                  }
                  return ScriptedAnswer::Value(PendingSnapshot(read < 3));
                }));
    auto outcome = Start(bridge_.CollectSnapshot());
    EXPECT_EQ(RunOut(outcome, 10ms), 300ms) << c.name;
    EXPECT_EQ(*reads, 4) << c.name;
    ASSERT_FALSE(outcome->failure) << c.name;
    EXPECT_EQ(outcome->value->at("checks")[0].at("result"), "passed") << c.name;
  }
}

// Refused to the end: after the 8 s, the refusal itself, unchanged.
TEST_F(DiagnosticsBridgeTest, ABrokerBusyThroughoutGivesItsRefusal) {
  end_.Script("collectSnapshot",
              ScriptedAnswer::Error("runtime_status_unavailable", "The VPN runtime is busy."));
  auto outcome = Start(bridge_.CollectSnapshot());
  // Both bounds meet here: at the 81st read 8000 ms have passed and 80 waits are done. No snapshot
  // was ever kept, so the stored refusal is thrown.
  EXPECT_EQ(RunOut(outcome), 8000ms);
  EXPECT_EQ(Calls("collectSnapshot"), 81u);
  // Must stop the test on failure, because rethrowing an empty exception pointer is undefined.
  ASSERT_TRUE(outcome->failure);
  try {
    std::rethrow_exception(outcome->failure);
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "runtime_status_unavailable");
    EXPECT_EQ(error.message(), "The VPN runtime is busy.");
  }
}

// A runtime that was there earlier in the collection, collecting or busy, and is absent at the
// end went away during it: the engine is unknown (an error), not absent. Absent from the first
// read, it is simply absent.
TEST_F(DiagnosticsBridgeTest, ARuntimeGoneDuringTheCollectionIsAnError) {
  const TypedValue absent = TypedValueMap{{"runtime", TypedValueMap{{"presence", "absent"}}}};
  const struct {
    std::string_view name;
    ScriptedAnswer first;
    bool failed;
  } kCases[] = {
      {"after a pending answer", ScriptedAnswer::Value(PendingSnapshot(true)), true},
      {"after a busy refusal",
       ScriptedAnswer::Error("runtime_status_unavailable", "The VPN runtime is busy."), true},
      {"from the first read", ScriptedAnswer::Value(absent), false},
  };
  for (const auto& c : kCases) {
    auto reads = std::make_shared<int>(0);
    end_.Script("collectSnapshot",
                ScriptedAnswer::Computed([reads, first = c.first, absent](const TypedValue&) {
                  // The case's own answer is given to the first read, and absent to the later
                  // ones. In the last case the first answer is already a finished one, so the
                  // collection ends there with nothing pending or busy before it.
                  return (*reads)++ == 0 ? first : ScriptedAnswer::Value(absent);
                }));
    auto outcome = Start(bridge_.CollectSnapshot());
    RunOut(outcome, 10ms);
    ASSERT_EQ(static_cast<bool>(outcome->failure), c.failed) << c.name;
    if (!c.failed) {
      EXPECT_EQ(outcome->value->at("runtime").at("presence"), "absent") << c.name;
      continue;
    }
    try {
      std::rethrow_exception(outcome->failure);
    } catch (const ChannelError& error) {
      // This code differs from the busy refusal's, so the second case also shows that the bridge
      // raises its own error and does not hand back the refusal it kept.
      EXPECT_EQ(error.code(), "runtime_unavailable") << c.name;
    }
  }
}

TEST_F(DiagnosticsBridgeTest, ABrokerPendingPast8SecondsGivesItsLastPendingSnapshot) {
  // Each broker answer takes a second; the 8 s run out long before 80 polls.
  end_.Script("collectSnapshot", ScriptedAnswer::Late());
  auto outcome = Start(bridge_.CollectSnapshot());
  int answered = 0;
  for (int i = 0; i < 200 && !outcome->done; ++i) {
    testing::SettleLoop();
    // Time moves while the answer is held, so the second counts as spent inside the read. With
    // nothing held the bridge is in its wait between reads, and the 10 ms steps carry it through
    // that.
    if (std::unique_ptr<engine::MethodResult> held = end_.TakeHeld("collectSnapshot")) {
      timers_.Advance(1000ms);
      held->Success(PendingSnapshot(true));
      ++answered;
    } else {
      timers_.Advance(10ms);
    }
  }
  // The budget is looked at only after an answer. The seventh comes at 7.6 s, still inside it, so
  // an eighth read begins and is allowed to finish past the 8 s.
  ASSERT_TRUE(outcome->done);
  ASSERT_FALSE(outcome->failure);
  // Reads begin at 0, 1.1, 2.2 ... 7.7 s; the eighth answer comes at 8.7 s.
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(outcome->value->at("runtime").at("collection_pending"), true);
}

TEST_F(DiagnosticsBridgeTest, StopsAfter80WaitsWhateverTheStopwatchSays) {
  // A stopwatch that stands still leaves only the count of polls.
  testing::VirtualClock still;
  // This bridge measures its budget on the still clock, where the elapsed time stays 0, but sleeps
  // on the fixture's timers. RunOut reads the fixture's clock and so sees the 80 waits of 100 ms
  // as 8000 ms.
  DiagnosticsBridge bridge{channels_, timers_, still};
  end_.Script("collectSnapshot", ScriptedAnswer::Value(PendingSnapshot(true)));
  auto outcome = Start(bridge.CollectSnapshot());
  EXPECT_EQ(RunOut(outcome), 8000ms);
  EXPECT_FALSE(outcome->failure);
  EXPECT_EQ(Calls("collectSnapshot"), 81u);
  EXPECT_EQ(outcome->value->at("runtime").at("collection_pending"), true);
}

TEST_F(DiagnosticsBridgeTest, ChecksTheTypedValuesAsTheChannelDeliversThem) {
  // Each size limit is tried on both sides, with the largest container that passes and the
  // smallest that is refused.
  TypedValueList items_64(64, int32_t{1});
  TypedValueList items_65(65, int32_t{1});
  TypedValueMap members_32;
  TypedValueMap members_33;
  for (int i = 0; i < 33; ++i) {
    if (i < 32) members_32.emplace("k" + std::to_string(i), int64_t{i});
    members_33.emplace("k" + std::to_string(i), int64_t{i});
  }
  // The checks list is depth 1, its first map 2 ... a value at `levels` below the top.
  const auto nested = [](int levels) {
    TypedValue value = int32_t{7};
    // The map adds the first level and each turn one list more: nested(5) wraps the 7 in four
    // lists, which puts it at depth 5, and nested(6) puts it at depth 6, one too deep.
    for (int i = 1; i < levels; ++i) value = TypedValueList{value};
    return TypedValue(TypedValueMap{{"checks", value}});
  };
  // The empty list at the end passes the copy and is refused by the check for an object after it,
  // with the same message as a bad value. The null runtime beside repairs is itself acceptable, so
  // the fragment's name is what fails.
  const struct {
    std::string_view name;
    TypedValue answer;
    std::string_view message;  // empty when accepted
  } kCases[] = {
      {"null", TypedValue(), "Native diagnostic snapshot unavailable."},
      {"a float", TypedValueMap{{"snapshot", TypedValueMap{{"freshness_ms", 1.5}}}},
       "Invalid diagnostic value."},
      {"a byte list", TypedValueMap{{"windows", std::vector<uint8_t>{1, 2}}},
       "Invalid diagnostic value."},
      {"an integer list", TypedValueMap{{"windows", std::vector<int32_t>{1}}},
       "Invalid diagnostic value."},
      {"64 items", TypedValueMap{{"checks", items_64}}, ""},
      {"65 items", TypedValueMap{{"checks", items_65}}, "Invalid diagnostic value."},
      {"32 members", TypedValueMap{{"snapshot", members_32}}, ""},
      {"33 members", TypedValueMap{{"snapshot", members_33}}, "Invalid diagnostic value."},
      {"a number as key", TypedValueMap{{"windows", TypedValueMap{{int32_t{1}, "x"}}}},
       "Invalid diagnostic key."},
      {"depth 5", nested(5), ""},
      {"depth 6", nested(6), "Invalid diagnostic depth."},
      {"repairs from the broker",
       TypedValueMap{{"repairs", TypedValueList{}}, {"runtime", TypedValue()}},
       "Invalid diagnostic fragment."},
      {"not an object", TypedValueList{}, "Invalid diagnostic value."},
  };
  for (const auto& c : kCases) {
    end_.Script("collectSnapshot", ScriptedAnswer::Value(c.answer));
    try {
      // Calls the single read directly, so polling plays no part. A refusal that fails to come is
      // caught by the empty-message check below, and an unexpected one by the comparison in the
      // handler, where an accepted case has an empty message.
      testing::RunTask(bridge_.ReadSnapshot());
      EXPECT_TRUE(c.message.empty()) << c.name;
    } catch (const FormatError& error) {
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
  }
  // Integers keep their value whatever width the channel gave them.
  end_.Script("collectSnapshot",
              ScriptedAnswer::Value(TypedValueMap{
                  {"snapshot", TypedValueMap{{"bytes_sent", int64_t{9007199254740991LL}},
                                             {"reconnect_count", int32_t{3}}}}}));
  // The first number does not fit in 32 bits, so a narrowed copy would show in the text.
  EXPECT_EQ(testing::RunTask(bridge_.ReadSnapshot()).dump(),
            R"({"snapshot":{"bytes_sent":9007199254740991,"reconnect_count":3}})");
}

TEST_F(DiagnosticsBridgeTest, ChannelErrorsPassThroughUnchanged) {
  end_.Script("collectSnapshot",
              ScriptedAnswer::Error("runtime_unavailable", "The VPN runtime is not running."));
  try {
    // Only the busy code is polled again. This one is rethrown from the first read, which the
    // count of one call below confirms.
    testing::RunTask(bridge_.CollectSnapshot());
    ADD_FAILURE();
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "runtime_unavailable");
    EXPECT_EQ(error.message(), "The VPN runtime is not running.");
  }
  EXPECT_EQ(Calls("collectSnapshot"), 1u);
  // The local collection catches no channel error, so even one whose message says busy ends it,
  // with its details intact.
  end_.Script("collectLocalDiagnostics",
              ScriptedAnswer::Error("diagnostics_unavailable", "busy",
                                    TypedValueMap{{"win32_error", int32_t{5}}}));
  try {
    testing::RunTask(bridge_.CollectLocalDiagnostics());
    ADD_FAILURE();
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "diagnostics_unavailable");
    EXPECT_EQ(error.details(), TypedValue(TypedValueMap{{"win32_error", int32_t{5}}}));
  }
}

// The bridge copies the codes as they came; the mapping happens in DiagnosticSnapshot::FromMap.
// There network_unreachable becomes network_error in the checks and in windows alike, a code it
// does not know becomes unknown_error, and tls_handshake_failed stays as it is.
TEST_F(DiagnosticsBridgeTest, TheSnapshotsCodesAreMappedWhenItIsRead) {
  end_.Script(
      "collectSnapshot",
      ScriptedAnswer::Value(TypedValueMap{
          {"runtime", TypedValueMap{{"presence", "present"}, {"protocol", "openvpn"}}},
          {"checks",
           TypedValueList{
               TypedValueMap{{"id", "dns"}, {"result", "failed"}, {"code", "network_unreachable"}},
               TypedValueMap{
                   {"id", "routing"}, {"result", "failed"}, {"code", "route_table_on_fire"}},
               TypedValueMap{
                   {"id", "kill_switch"}, {"result", "failed"}, {"code", "tls_handshake_failed"}}}},
          {"windows", TypedValueMap{{"first_error", "api_resolver_invalid_response"},
                                    {"last_error", "network_unreachable"}}}}));
  const DiagnosticSnapshot snapshot =
      DiagnosticSnapshot::FromMap(testing::RunTask(bridge_.CollectSnapshot()));
  // The runtime is read through its own accessor, as FromMap keeps it apart from the other
  // fragments.
  EXPECT_EQ(snapshot.runtime().dump(), R"({"presence":"present","protocol":"openvpn"})");
  const Json& checks = snapshot.fragments().at("checks");
  EXPECT_EQ(checks[0].at("code"), "network_error");
  EXPECT_EQ(checks[1].at("code"), "unknown_error");
  EXPECT_EQ(checks[2].at("code"), "tls_handshake_failed");
  EXPECT_EQ(snapshot.fragments().at("windows").dump(),
            R"({"first_error":"native_operation_failed","last_error":"network_error"})");
}

TEST_F(DiagnosticsBridgeTest, LocalDiagnosticsArePolledUntilCollected) {
  auto reads = std::make_shared<int>(0);
  end_.Script("collectLocalDiagnostics", PendingThenDone(reads, 2, LocalSnapshot));
  auto outcome = Start(bridge_.CollectLocalDiagnostics());
  // Two pending answers cost two waits of 100 ms, and the third read is the finished one.
  EXPECT_EQ(RunOut(outcome, 10ms), 200ms);
  ASSERT_FALSE(outcome->failure);
  EXPECT_EQ(Calls("collectLocalDiagnostics"), 3u);
  // An absent runtime after pending answers is no error here: the local collection does not
  // compare an answer with earlier ones, as CollectSnapshot does.
  EXPECT_EQ(outcome->value->at("runtime").dump(), R"({"presence":"absent"})");
  EXPECT_EQ(outcome->value->at("collection").dump(),
            R"({"status":"rejected","truncated":false,"discarded_lines":2})");
}

TEST_F(DiagnosticsBridgeTest, FortyPendingLocalAnswersAreATimeOut) {
  end_.Script("collectLocalDiagnostics", ScriptedAnswer::Value(LocalSnapshot(true)));
  auto outcome = Start(bridge_.CollectLocalDiagnostics());
  // The bound is a count of answers, with no stopwatch involved. A wait follows the fortieth
  // pending answer too, so the failure comes after 4 s of virtual time.
  RunOut(outcome);
  EXPECT_EQ(Calls("collectLocalDiagnostics"), 40u);
  ASSERT_TRUE(outcome->failure);
  try {
    std::rethrow_exception(outcome->failure);
  } catch (const TransportFailure& failure) {
    EXPECT_EQ(failure.kind(), FailureKind::kTimeout);
    EXPECT_EQ(failure.message(), "Complete native diagnostics still pending.");
  }
}

TEST_F(DiagnosticsBridgeTest, ALocalAnswerThatIsNoSnapshotIsAFormatError) {
  // The bridge itself refuses the null. The other two carry no pending flag, so they count as
  // finished and are refused when the observation is built from them, without a second poll.
  const struct {
    TypedValue answer;
    std::string_view message;
  } kCases[] = {
      {TypedValue(), "Complete native diagnostics unavailable."},
      {TypedValue("collected"), "Invalid complete diagnostic evidence."},
      {TypedValueMap{{"schema_version", int32_t{2}}}, "Invalid complete diagnostic evidence."},
  };
  for (const auto& c : kCases) {
    end_.Script("collectLocalDiagnostics", ScriptedAnswer::Value(c.answer));
    try {
      testing::RunTask(bridge_.CollectLocalDiagnostics());
      ADD_FAILURE() << c.message;
    } catch (const FormatError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kivovpn::app
