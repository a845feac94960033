// The diagnostics channel over the real messenger, the test playing the application module on
// app(): local diagnostics with and without arguments; a snapshot answered here when no runtime
// answers, handed to the broker queue's diagnostics lane (never starting a broker) when one does,
// and refused at once while another broker call is pending; other methods not implemented.
#include "windows/runner/client/diagnostics/diagnostics_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client::diagnostics {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;

// Answers every call with {"from": "broker"}; with a gate, holds each call until the shutdown.
class RecordingTransactor final : public broker::BrokerTransactor {
 public:
  // kHoldUntilShutdown keeps one call unfinished for as long as a test needs the queue to be busy.
  enum class Gate { kOpen, kHoldUntilShutdown };
  explicit RecordingTransactor(Gate gate = Gate::kOpen) : gate_(gate) {}

  // Runs on the test's thread when the queue has no worker and on the worker's thread when it has
  // one, hence the lock around the records. The lock is dropped before the gate, so calls() and
  // starts() stay usable while a call is held.
  broker::BrokerOutcome BrokerTransact(const codec::MethodCall& call, broker::BrokerStart start,
                                       broker::BrokerTarget,
                                       platform::WaitHandle shutdown) override {
    {
      const std::lock_guard lock(mutex_);
      calls_.push_back(call);
      starts_.push_back(start);
    }
    if (gate_ == Gate::kHoldUntilShutdown) {
      const platform::WaitHandle handles[] = {shutdown};
      // Ends at the shutdown signal or after 10 seconds, so a shutdown that never comes cannot
      // hang the test. Both ways give the same aborted outcome.
      platform::WaitForAny(handles, 10'000);
      return {false, broker::BrokerFailureStage::kResponse, platform::kErrorOperationAborted, {}};
    }
    broker::BrokerOutcome outcome;
    outcome.succeeded = true;
    // The reply is an encoded success envelope, so the channel has to decode it. Its content
    // resembles no local snapshot, which tells a broker answer from one made here.
    outcome.reply.assign(codec::MethodCallCodec().EncodeSuccessEnvelope(
        TypedValue(TypedValueMap{{"from", "broker"}})));
    return outcome;
  }

  // Returns a copy taken under the lock, so the caller can inspect it while the worker goes on
  // recording.
  std::vector<codec::MethodCall> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<broker::BrokerStart> starts() {
    const std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  const Gate gate_;
  std::mutex mutex_;
  std::vector<codec::MethodCall> calls_;
  std::vector<broker::BrokerStart> starts_;
};

// Accepts posts and drops them, so no result is delivered because of a post; a test using it has
// to get its answers another way.
class IgnoredWindow final : public WindowMessageTarget {
 public:
  bool Post(uint32_t) override { return true; }
};

class DiagnosticsChannelTest : public ::testing::Test {
 protected:
  // The status callback reads status_ at each call, so a test can change the runtime's state after
  // registration.
  explicit DiagnosticsChannelTest(RecordingTransactor::Gate gate = RecordingTransactor::Gate::kOpen)
      : transactor_(gate) {
    RegisterDiagnosticsChannel(pair_.host(), local_, queue_, [this](bool& unavailable) {
      unavailable = false;
      return status_;
    });
  }

  // One call from the application's side; the answer when it came before the call returned.
  std::optional<MethodResponse> Call(std::string_view method, std::optional<TypedValue> arguments) {
    // Fits calls answered before InvokeMethod returns, because the callback refers to this local.
    // An empty result means that no answer came in that time.
    std::optional<MethodResponse> answer;
    app_channel_.InvokeMethod(method, std::move(arguments),
                              [&answer](MethodResponse response) { answer = std::move(response); });
    return answer;
  }

  platform::TempRoot root_;
  // Has a fixed broker status of its own, which does not follow status_: changing status_ affects
  // the channel's decision, not what this object collects.
  LocalDiagnostics local_{LocalDiagnosticsSources{
      root_.paths(),
      [] {
        return broker::InstallationModeResult{InstallationMode::kPortable, 0};
      },
      [](bool& unavailable) {
        unavailable = false;
        return broker::BrokerStatus{true, false};
      },
      [] { return std::optional<std::filesystem::path>(); },
  }};
  // Declared before the queue that uses it, so it is destroyed after the queue.
  RecordingTransactor transactor_;
  broker::BrokerCallQueue queue_{transactor_};
  broker::BrokerStatus status_{true, false};
  // Declared after local_ and queue_, so the messenger and the handler on it go before the objects
  // that the handler uses.
  engine::MessengerPair pair_;
  engine::MethodChannel app_channel_{std::string(kDiagnosticsChannelName), pair_.app()};
};

TEST_F(DiagnosticsChannelTest, LocalDiagnosticsTakeNoArgumentsAndNeverFail) {
  // An empty map still counts as arguments; the calls below pass nullopt.
  const std::optional<MethodResponse> refused = Call("collectLocalDiagnostics", TypedValueMap());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, MethodResponse::Kind::kError);
  EXPECT_EQ(refused->error.code, "invalid_argument");
  EXPECT_EQ(refused->error.message, "Local diagnostic collection takes no arguments.");

  const std::optional<MethodResponse> first = Call("collectLocalDiagnostics", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, MethodResponse::Kind::kSuccess);
  // The first call does not wait for the collection it starts: it gets the fixed pending snapshot.
  EXPECT_EQ(first->value, TypedValue(PendingLocalSnapshot()));
  // Gives the collection time to move on, but the test does not depend on it finishing: the check
  // below asks for the collection_pending key, whatever its value.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::optional<MethodResponse> second = Call("collectLocalDiagnostics", std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->kind, MethodResponse::Kind::kSuccess);
  ASSERT_NE(second->value.AsMap(), nullptr);
  EXPECT_NE(codec::Find(*second->value.AsMap(), "collection_pending"), nullptr);
}

TEST_F(DiagnosticsChannelTest, WithoutARuntimeTheSnapshotIsAnsweredHere) {
  // Neither status reports a runtime, and they differ in whether that is known: {true, false}
  // gives "absent" and {false, false} gives "unknown".
  for (const auto& [status, presence] :
       {std::pair{broker::BrokerStatus{true, false}, "absent"},
        std::pair{broker::BrokerStatus{false, false}, "unknown"}}) {
    status_ = status;
    const std::optional<MethodResponse> answer = Call("collectSnapshot", std::nullopt);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->kind, MethodResponse::Kind::kSuccess);
    const TypedValueMap* map = answer->value.AsMap();
    ASSERT_NE(map, nullptr);
    const TypedValue* runtime = codec::Find(*map, "runtime");
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(*codec::Find(*runtime->AsMap(), "presence"), TypedValue(presence));
    EXPECT_EQ(codec::Find(*runtime->AsMap(), "collection_pending"), nullptr);
    // Checks that no key outside these five appears; apart from "runtime", a missing one is
    // accepted.
    for (const auto& [key, value] : *map) {
      EXPECT_TRUE(key == TypedValue("runtime") || key == TypedValue("snapshot") ||
                  key == TypedValue("checks") || key == TypedValue("windows") ||
                  key == TypedValue("environment"))
          << *key.AsString();
    }
  }
  EXPECT_TRUE(transactor_.calls().empty());
}

TEST_F(DiagnosticsChannelTest, WithARuntimeTheBrokerAnswersWithoutBeingStarted) {
  // Both flags set mean that a runtime is known to be there, which sends the snapshot to the
  // broker.
  status_ = {true, true};
  const std::optional<MethodResponse> answer = Call("collectSnapshot", std::nullopt);
  ASSERT_TRUE(answer);  // no worker: the queue carries it out before it returns
  ASSERT_EQ(answer->kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(answer->value, TypedValue(TypedValueMap{{"from", "broker"}}));
  ASSERT_EQ(transactor_.calls().size(), 1u);
  // The broker sees the method with the "diagnostics." prefix, and the absent arguments arrive as
  // a null value.
  EXPECT_EQ(transactor_.calls()[0],
            (codec::MethodCall{"diagnostics.collectSnapshot", TypedValue()}));
  EXPECT_EQ(transactor_.starts()[0], broker::BrokerStart::kNever);
}

TEST_F(DiagnosticsChannelTest, OtherMethodsAreNotImplemented) {
  const std::optional<MethodResponse> answer = Call("collectEverything", std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, MethodResponse::Kind::kNotImplemented);
}

// Same fixture with the gate closed, so the first call the worker takes stays pending until the
// queue shuts down.
class BusyDiagnosticsChannelTest : public DiagnosticsChannelTest {
 protected:
  BusyDiagnosticsChannelTest()
      : DiagnosticsChannelTest(RecordingTransactor::Gate::kHoldUntilShutdown) {}
  IgnoredWindow window_;
};

TEST_F(BusyDiagnosticsChannelTest, ASnapshotNeverWaitsBehindAnotherBrokerCall) {
  ASSERT_TRUE(queue_.StartBrokerWorker(&window_));
  std::optional<std::string> connect_answer;
  // Folds the three possible outcomes into one string. The using lines keep the base class's other
  // overloads visible, which the overrides would otherwise hide.
  class Recorded final : public codec::MethodReply {
   public:
    explicit Recorded(std::optional<std::string>& code) : code_(code) {}
    void Success(std::optional<TypedValue>) override { code_ = "success"; }
    void Error(std::string_view code, std::string_view, std::optional<TypedValue>) override {
      code_ = std::string(code);
    }
    void NotImplemented() override { code_ = "not_implemented"; }
    using codec::MethodReply::Error;
    using codec::MethodReply::Success;

   private:
    std::optional<std::string>& code_;
  };
  // No pause is needed after this: whether the worker has already taken the call or it still waits
  // in the queue, a broker call is pending when the snapshot arrives.
  queue_.EnqueueBrokerCall("wireguard", codec::MethodCall{"connect", TypedValue()},
                           std::make_unique<Recorded>(connect_answer),
                           broker::BrokerStart::kAllowed);

  status_ = {true, true};
  // The refusal has to come inside this call. A snapshot that was queued instead would leave the
  // answer empty and fail the next check.
  const std::optional<MethodResponse> answer = Call("collectSnapshot", std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, MethodResponse::Kind::kError);
  EXPECT_EQ(answer->error.code, "runtime_status_unavailable");
  EXPECT_EQ(answer->error.message, "The VPN runtime is busy.");

  // Signals the shutdown that the held connect waits for and answers it before returning, so
  // connect_answer can be read on the next line.
  queue_.CancelBrokerCalls();
  EXPECT_EQ(connect_answer, "operation_cancelled");
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
