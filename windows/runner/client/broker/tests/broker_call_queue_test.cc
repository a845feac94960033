// The call queue on a scripted transactor: one call at a time in acceptance order, answered on
// the delivering thread; the 64-call limit and the diagnostics lane; cancellation that answers
// every pending call once and aborts the one in flight; synchronous calls without a worker.
#include "windows/runner/client/broker/broker_call_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/client/broker/tests/recorded_reply.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client::broker {
namespace {

constexpr uint64_t kTestWaitMs = 10'000;

// Holds every transaction until the test lets it go (or the shutdown aborts it); answers with a
// success envelope carrying the method name.
class GatedTransactor final : public BrokerTransactor {
 public:
  BrokerOutcome BrokerTransact(const codec::MethodCall& call, BrokerStart start,
                               BrokerTarget target, platform::WaitHandle shutdown) override {
    std::unique_lock<std::mutex> lock(mutex_);
    methods_.push_back(call.method);
    starts_.push_back(start);
    threads_.push_back(std::this_thread::get_id());
    EXPECT_EQ(target, BrokerTarget::kServiceOrStartedBroker);
    changed_.notify_all();
    while (released_ == 0) {
      lock.unlock();
      const platform::WaitHandle handles[] = {shutdown, gate_->Handle()};
      const platform::WaitResult woken = platform::WaitForAny(handles, kTestWaitMs);
      lock.lock();
      if (woken.kind == platform::WaitResult::Kind::kSignaled && woken.index == 0) {
        ++aborted_;
        return BrokerOutcome{
            false, BrokerFailureStage::kResponse, platform::kErrorOperationAborted, {}};
      }
      if (woken.kind != platform::WaitResult::Kind::kSignaled) break;  // the test is failing
    }
    if (released_ > 0 && --released_ == 0) gate_->Reset();
    BrokerOutcome outcome;
    outcome.succeeded = true;
    outcome.reply.assign(codec::MethodCallCodec().EncodeSuccessEnvelope(call.method));
    return outcome;
  }

  void Release(int calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ += calls;
    gate_->Set();
  }
  // Waits until `count` transactions have begun.
  bool WaitForStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kTestWaitMs),
                             [&] { return methods_.size() >= count; });
  }
  std::vector<std::string> methods() {
    std::lock_guard<std::mutex> lock(mutex_);
    return methods_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::vector<BrokerStart> starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  int aborted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<platform::ManualResetEvent> gate_ = platform::ManualResetEvent::Create();
  int released_ = 0;
  int aborted_ = 0;
  std::vector<std::string> methods_;
  std::vector<BrokerStart> starts_;
  std::vector<std::thread::id> threads_;
};

// The main window as the worker sees it: counts the broker-results messages.
class CountingWindow final : public WindowMessageTarget {
 public:
  bool Post(uint32_t message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(message, kBrokerResultsMessage);
    ++posted_;
    changed_.notify_all();
    return true;
  }
  bool WaitForPosts(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kTestWaitMs),
                             [&] { return posted_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int posted_ = 0;
};

class BrokerCallQueueTest : public ::testing::Test {
 protected:
  // Enqueues a call whose result the test keeps watching.
  RecordedReply* Enqueue(std::string_view lane, std::string method,
                         BrokerStart start = BrokerStart::kNever) {
    RecordedReply* watched = &records_.emplace_back();
    queue_.EnqueueBrokerCall(lane, codec::MethodCall{std::move(method), codec::TypedValue()},
                             std::make_unique<ForwardedReply>(*watched), start);
    return watched;
  }

  GatedTransactor transactor_;
  CountingWindow window_;
  std::deque<RecordedReply> records_;  // outlive the queue, which answers into them
  BrokerCallQueue queue_{transactor_};
};

TEST_F(BrokerCallQueueTest, CallsRunOneByOneInOrderAndAreAnsweredOnTheDeliveringThread) {
  ASSERT_TRUE(queue_.StartBrokerWorker(&window_));
  EXPECT_FALSE(queue_.StartBrokerWorker(&window_));  // one worker only
  std::vector<RecordedReply*> replies = {Enqueue("wireguard", "isConnected"),
                                         Enqueue("openvpn", "connect", BrokerStart::kAllowed),
                                         Enqueue("diagnostics", "collectSnapshot")};
  // The third is refused at once: a diagnostics call never waits behind another call.
  EXPECT_EQ(replies[2]->code, "runtime_status_unavailable");
  EXPECT_EQ(replies[2]->message, "The VPN runtime is busy.");
  EXPECT_TRUE(replies[2]->details.IsNull());

  ASSERT_TRUE(transactor_.WaitForStarted(1));
  EXPECT_EQ(transactor_.methods().size(), 1u);  // the second waits for the first
  transactor_.Release(2);
  ASSERT_TRUE(window_.WaitForPosts(2));
  EXPECT_EQ(replies[0]->answers, 0);  // nothing is answered off the main thread
  queue_.DeliverBrokerResults();

  EXPECT_EQ(transactor_.methods(),
            (std::vector<std::string>{"wireguard.isConnected", "openvpn.connect"}));
  EXPECT_EQ(transactor_.starts(),
            (std::vector<BrokerStart>{BrokerStart::kNever, BrokerStart::kAllowed}));
  EXPECT_NE(transactor_.threads()[0], std::this_thread::get_id());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i]->answers, 1);
    EXPECT_EQ(replies[i]->thread, std::this_thread::get_id());
    EXPECT_EQ(replies[i]->value, codec::TypedValue(transactor_.methods()[i]));
  }
  EXPECT_EQ(queue_.pending(), 0u);

  // With nothing pending a diagnostics call is queued like any other.
  RecordedReply* snapshot = Enqueue("diagnostics", "collectSnapshot");
  EXPECT_EQ(queue_.pending(), 1u);
  transactor_.Release(1);
  ASSERT_TRUE(window_.WaitForPosts(3));
  queue_.DeliverBrokerResults();
  EXPECT_EQ(snapshot->value, codec::TypedValue("diagnostics.collectSnapshot"));
}

TEST_F(BrokerCallQueueTest, SixtyFourCallsMayWaitAndTheSixtyFifthIsBusy) {
  ASSERT_TRUE(queue_.StartBrokerWorker(&window_));
  std::vector<RecordedReply*> accepted;
  for (int i = 0; i < 64; ++i) accepted.push_back(Enqueue("wireguard", "isConnected"));
  EXPECT_EQ(queue_.pending(), 64u);
  for (RecordedReply* reply : accepted) EXPECT_EQ(reply->answers, 0);

  RecordedReply* refused = Enqueue("openvpn", "isConnected");
  EXPECT_EQ(refused->code, "broker_busy");
  EXPECT_EQ(refused->message, "Too many VPN operations are pending.");
  EXPECT_TRUE(refused->details.IsNull());
  EXPECT_EQ(queue_.pending(), 64u);

  // One answered, one more fits again.
  transactor_.Release(1);
  ASSERT_TRUE(window_.WaitForPosts(1));
  queue_.DeliverBrokerResults();
  EXPECT_EQ(accepted[0]->answers, 1);
  RecordedReply* again = Enqueue("openvpn", "isConnected");
  EXPECT_EQ(again->answers, 0);
  EXPECT_EQ(queue_.pending(), 64u);
  queue_.CancelBrokerCalls();
  EXPECT_EQ(again->code, "operation_cancelled");
}

TEST_F(BrokerCallQueueTest, ClosingAnswersEveryPendingCallCancelledAndAbortsTheOneInFlight) {
  ASSERT_TRUE(queue_.StartBrokerWorker(&window_));
  std::vector<RecordedReply*> replies = {Enqueue("wireguard", "connect")};
  ASSERT_TRUE(transactor_.WaitForStarted(1));
  for (const char* method : {"isConnected", "disconnect", "networkProtectionStatus"}) {
    replies.push_back(Enqueue("openvpn", method));
  }
  queue_.CancelBrokerCalls();

  EXPECT_EQ(transactor_.aborted(), 1);
  EXPECT_EQ(transactor_.methods().size(), 1u);  // the three queued never ran
  for (RecordedReply* reply : replies) {
    EXPECT_EQ(reply->answers, 1);
    EXPECT_EQ(reply->code, "operation_cancelled");
    EXPECT_EQ(reply->message, "The application is closing.");
    EXPECT_TRUE(reply->details.IsNull());
    EXPECT_EQ(reply->thread, std::this_thread::get_id());
  }
  EXPECT_EQ(queue_.pending(), 0u);
  // A result that arrives after the cancellation answers nothing twice.
  queue_.DeliverBrokerResults();
  for (RecordedReply* reply : replies) EXPECT_EQ(reply->answers, 1);

  // From now on a call is refused at once, and nothing runs it: not on the calling thread (the
  // UI thread of a quitting client), nor on a worker, which cannot be started again.
  transactor_.Release(1);
  RecordedReply* late = Enqueue("wireguard", "connect", BrokerStart::kAllowed);
  EXPECT_EQ(late->answers, 1);
  EXPECT_EQ(late->code, "operation_cancelled");
  EXPECT_EQ(late->message, "The application is closing.");
  EXPECT_EQ(transactor_.methods().size(), 1u);
  EXPECT_FALSE(queue_.StartBrokerWorker(&window_));
  EXPECT_EQ(queue_.pending(), 0u);
}

TEST_F(BrokerCallQueueTest, WithoutAWorkerACallIsCarriedOutBeforeEnqueueReturns) {
  EXPECT_FALSE(queue_.StartBrokerWorker(nullptr));
  transactor_.Release(2);
  RecordedReply* first = Enqueue("wireguard", "isConnected");
  // Not subject to the diagnostics rule: nothing can be pending.
  RecordedReply* snapshot = Enqueue("diagnostics", "collectSnapshot");
  EXPECT_EQ(first->answers, 1);
  EXPECT_EQ(first->value, codec::TypedValue("wireguard.isConnected"));
  EXPECT_EQ(snapshot->value, codec::TypedValue("diagnostics.collectSnapshot"));
  EXPECT_EQ(queue_.pending(), 0u);
}

}  // namespace
}  // namespace kivovpn::client::broker
