/*
 * Drives a ChannelClient against a scripted far end joined to it by an in-process messenger pair.
 * Outgoing calls are compared as Outcome records, which flatten a returned value, a ChannelError
 * and a missing handler into one shape. Later tests pin down timing: when a caller resumes, what
 * destroying the client does to a pending call, and when an incoming call is answered. They
 * control the order by turning the event loop by hand and by holding replies or handlers back.
 */
#include "app/runtime/channel_client.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/runtime/completion.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_result.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::RunTask;
using testing::ScriptedAnswer;
using testing::ScriptedChannelEnd;
using testing::SettleLoop;
using testing::TurnLoopUntil;

constexpr char kChannel[] = "kivovpn/runtime_test";
// Answered by raw bytes that are no reply envelope.
constexpr char kRawChannel[] = "kivovpn/runtime_test_raw";

// What a call came back with, in one comparable shape.
struct Outcome {
  // Empty means the call threw. A null answer is a present optional holding a default TypedValue,
  // so the two cases stay apart.
  std::optional<TypedValue> value;
  std::optional<std::string> error_code;
  std::string error_message;
  TypedValue error_details;
  bool missing_handler = false;
};

Outcome ValueOutcome(TypedValue value) {
  Outcome outcome;
  outcome.value = std::move(value);
  return outcome;
}

Outcome ErrorOutcome(std::string_view code, std::string_view message, TypedValue details = {}) {
  Outcome outcome;
  outcome.error_code = std::string(code);
  outcome.error_message = std::string(message);
  outcome.error_details = std::move(details);
  return outcome;
}

Outcome MissingOutcome() {
  Outcome outcome;
  outcome.missing_handler = true;
  return outcome;
}

// Runs the call to its end and turns either known exception into fields; an exception of another
// type goes through and fails the test.
Outcome Capture(QCoro::Task<TypedValue> call) {
  Outcome outcome;
  try {
    outcome.value = RunTask(std::move(call));
  } catch (const ChannelError& error) {
    outcome.error_code = error.code();
    outcome.error_message = error.message();
    outcome.error_details = error.details();
  } catch (const MissingChannelHandler& error) {
    // Stays false when the exception names another channel or method, so a wrongly labelled
    // failure does not match MissingOutcome. That is also why the table test has to call "m" on
    // kChannel.
    outcome.missing_handler = error.channel() == kChannel && error.method() == "m";
  }
  return outcome;
}

TypedValue Map(std::initializer_list<std::pair<const TypedValue, TypedValue>> entries) {
  return TypedValue(TypedValueMap(entries));
}

class ChannelClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RequireCoreApplication(); }

  // Members are destroyed in reverse order: the client and the scripted end go before the pair
  // they were built on, and the trace recording outlasts them all.
  testing::RecordedTrace trace_;
  engine::MessengerPair pair_;
  ScriptedChannelEnd end_{pair_, kChannel};
  std::unique_ptr<ChannelClient> client_ = std::make_unique<ChannelClient>(pair_.app());
};

// The table covers a value, a null, errors with and without details, a method not implemented and
// a reply dropped unanswered. The last must surface as an ordinary error with the engine's
// no-reply code and message, so a caller is not left waiting.
TEST_F(ChannelClientTest, EveryKindOfAnswerBecomesAValueOrAFailure) {
  const TypedValue details = Map({{"stage", "open_store"}, {"win32_error", int64_t{5}}});
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    Outcome expected;
  };
  const std::array cases = {
      Case{"value", ScriptedAnswer::Value(Map({{"ok", true}})), ValueOutcome(Map({{"ok", true}}))},
      Case{"null", ScriptedAnswer::Value(TypedValue()), ValueOutcome(TypedValue())},
      Case{"triple with details", ScriptedAnswer::Error("permission_denied", "Refused.", details),
           ErrorOutcome("permission_denied", "Refused.", details)},
      Case{"triple without details", ScriptedAnswer::Error("busy", "Busy."),
           ErrorOutcome("busy", "Busy.")},
      Case{"not implemented", ScriptedAnswer::NotImplemented(), MissingOutcome()},
      Case{"dropped unanswered", ScriptedAnswer::None(),
           ErrorOutcome(engine::kNoReplyCode, engine::kNoReplyMessage)},
  };
  const TypedValue arguments = Map({{"name", "home"}, {"port", int32_t{51820}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts the same method again for each row, so the answer from the row before must not
    // linger.
    end_.Script("m", c.answer);
    const Outcome got = Capture(client_->Invoke(kChannel, "m", arguments));
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.error_code, c.expected.error_code);
    EXPECT_EQ(got.error_message, c.expected.error_message);
    EXPECT_EQ(got.error_details, c.expected.error_details);
    EXPECT_EQ(got.missing_handler, c.expected.missing_handler);
    // The other side got the arguments exactly.
    ASSERT_FALSE(end_.calls().empty());
    EXPECT_EQ(end_.calls().back().method, "m");
    EXPECT_EQ(end_.calls().back().arguments, arguments);
  }
  // One recorded call per row shows that no kind of answer, not even an error or a dropped reply,
  // makes the client send the call again.
  EXPECT_EQ(end_.calls().size(), cases.size());
}

TEST_F(ChannelClientTest, AnUnreadableReplyIsTheInvalidReplyTriple) {
  // Registers on the messenger itself, below the method-call layer, because the scripted end
  // answers through method results and this reply has to be malformed.
  pair_.host().SetMessageHandler(
      kRawChannel, [](std::span<const uint8_t>, std::unique_ptr<engine::BinaryResponder> reply) {
        const uint8_t not_an_envelope[] = {0x07, 0x01};
        reply->Send(not_an_envelope);
      });
  const Outcome got = Capture(client_->Invoke(kRawChannel, "m"));
  EXPECT_FALSE(got.value);
  // Compares the code alone; the message and details of this failure are left open here.
  EXPECT_EQ(got.error_code, std::string(engine::kInvalidReplyCode));
}

TEST_F(ChannelClientTest, AnAnswerGivenAtOnceResumesTheCallerOnALaterTurn) {
  end_.Script("now", ScriptedAnswer::Value(int32_t{1}));
  bool caller_suspended = false;
  // The closure has a name because the coroutine reaches its captures through the closure object;
  // a temporary would be gone by the time the coroutine resumes.
  auto call = [&]() -> QCoro::Task<bool> {
    co_await client_->Invoke(kChannel, "now");
    co_return caller_suspended;
  };
  QCoro::Task<bool> task = call();
  // The answer already came, inside Invoke; the caller must still be waiting for its turn.
  EXPECT_EQ(end_.calls().size(), 1u);
  // Set only after call() has returned. Had Invoke resumed its caller inline, co_return would
  // already have read false and the last expectation would fail.
  caller_suspended = true;
  EXPECT_TRUE(RunTask(std::move(task)));
}

TEST_F(ChannelClientTest, ALateAnswerEndsTheCallWhenItComes) {
  end_.Script("slow", ScriptedAnswer::Late());
  QCoro::Task<TypedValue> task = client_->Invoke(kChannel, "slow", TypedValue("x"));
  // Gives the loop every chance to finish the call, so the task still being unready shows that it
  // waits for the reply and not merely for a turn.
  SettleLoop();
  EXPECT_FALSE(task.isReady());
  std::unique_ptr<engine::MethodResult> held = end_.TakeHeld("slow");
  ASSERT_NE(held, nullptr);
  held->Success(TypedValue("done"));
  EXPECT_EQ(RunTask(std::move(task)), TypedValue("done"));
}

// Covers both orders of reply and destruction. In the first the reply reaches a client that no
// longer exists; in the second it arrives in time, but the resumption it queued is still pending
// when the client goes. Neither may wake the caller.
TEST_F(ChannelClientTest, AnAnswerAfterTheClientIsGoneIsDropped) {
  struct Case {
    const char* name;
    bool answer_before_destruction;  // answered, but the caller's turn had not come yet
  };
  for (const Case c : {Case{"answered after", false}, Case{"answered before its turn", true}}) {
    SCOPED_TRACE(c.name);
    // The pass before destroyed its client, so each pass needs a new one.
    client_ = std::make_unique<ChannelClient>(pair_.app());
    end_.Script("slow", ScriptedAnswer::Late());
    bool resumed = false;
    auto call = [&]() -> QCoro::Task<> {
      try {
        co_await client_->Invoke(kChannel, "slow");
      } catch (...) {
      }
      // Reached after a value as well as after an exception, so the flag catches either way of
      // waking the caller.
      resumed = true;
    };
    QCoro::Task<> task;
    {
#if defined(__SANITIZE_ADDRESS__)
      // An abandoned call stays suspended for good, by design: its frames go with the process.
      __lsan::ScopedDisabler abandoned_frames;
#endif
      // Runs the coroutine up to its wait inside Invoke, so the far end already holds the reply
      // when TakeHeld asks for it.
      task = call();
    }
    std::unique_ptr<engine::MethodResult> held = end_.TakeHeld("slow");
    ASSERT_NE(held, nullptr);
    if (c.answer_before_destruction) held->Success(TypedValue("late"));
    client_.reset();
    if (!c.answer_before_destruction) held->Success(TypedValue("late"));
    SettleLoop();
    EXPECT_FALSE(resumed);
  }
}

TEST_F(ChannelClientTest, AnIncomingCallIsAnsweredNullOnlyAfterItsHandlerFinished) {
  struct Case {
    const char* name;
    bool handler_fails;
  };
  for (const Case c : {Case{"handler succeeds", false}, Case{"handler throws", true}}) {
    SCOPED_TRACE(c.name);
    // The gate keeps the handler suspended for as long as the test wants, which makes the time
    // before it finishes observable.
    Completion gate;
    std::vector<std::pair<std::string, TypedValue>> handled;
    bool finished = false;
    client_->SetIncomingCallHandler(kChannel,
                                    [&](std::string method, TypedValue arguments) -> QCoro::Task<> {
                                      handled.emplace_back(std::move(method), std::move(arguments));
                                      co_await gate.Wait();
                                      finished = true;
                                      if (c.handler_fails) throw StateError("The handler failed.");
                                    });
    std::optional<engine::MethodResponse> reply;
    end_.SendEvent("networkAvailable", TypedValue(true),
                   [&](engine::MethodResponse response) { reply = std::move(response); });
    // Lets the call reach the handler and the handler reach the gate; a reply sent too early would
    // show up by now.
    SettleLoop();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].first, "networkAvailable");
    EXPECT_EQ(handled[0].second, TypedValue(true));
    EXPECT_FALSE(reply) << "answered before the handler finished";
    gate.Complete();
    ASSERT_TRUE(TurnLoopUntil([&] { return reply.has_value(); }));
    EXPECT_TRUE(finished);
    // Holds for the throwing handler too: the sender gets a null success either way, and the
    // failure is visible only in the trace.
    EXPECT_EQ(reply->kind, engine::MethodResponse::Kind::kSuccess);
    EXPECT_EQ(reply->value, TypedValue());
  }
  // Only the failing handler left a trace.
  EXPECT_EQ(trace_.events(),
            std::vector<std::string>{"channels incoming_call_failed unexpected_error"});
}

TEST_F(ChannelClientTest, AHandlerThatThrowsBeforeItsFirstWaitIsAnsweredNull) {
  // This lambda has no co_await or co_return, so it is a plain function and not a coroutine: the
  // exception leaves the handler call itself, before any task exists. In the test above it is
  // stored in the task and comes out when that is awaited. The client has to catch both.
  client_->SetIncomingCallHandler(kChannel, [](std::string, TypedValue) -> QCoro::Task<> {
    throw StateError("Refused at once.");
  });
  std::optional<engine::MethodResponse> reply;
  end_.SendEvent("systemResumed", std::nullopt,
                 [&](engine::MethodResponse response) { reply = std::move(response); });
  ASSERT_TRUE(TurnLoopUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->kind, engine::MethodResponse::Kind::kSuccess);
  EXPECT_EQ(reply->value, TypedValue());
  EXPECT_EQ(trace_.events(),
            std::vector<std::string>{"channels incoming_call_failed unexpected_error"});
}

}  // namespace
}  // namespace kivovpn::app
