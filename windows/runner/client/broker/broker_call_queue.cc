/*
 * Passes broker calls from the main thread to a worker and their outcomes back. EnqueueBrokerCall
 * keeps the reply in pending_ under a fresh id and queues the call; BrokerWorker transacts it
 * without the lock and posts a message; DeliverBrokerResults matches outcomes to replies by id.
 * Replies stay on the main thread throughout.
 */
#include "windows/runner/client/broker/broker_call_queue.h"

#include <string>
#include <utility>
#include <vector>

#include "windows/runner/client/broker/deliver_broker_result.h"

namespace kivovpn::client::broker {

BrokerCallQueue::~BrokerCallQueue() { CancelBrokerCalls(); }

bool BrokerCallQueue::StartBrokerWorker(WindowMessageTarget* window) {
  if (window == nullptr || worker_.joinable() || cancelled_) return false;
  // Must exist before the thread starts, as BrokerWorker dereferences it at once.
  shutdown_ = platform::ManualResetEvent::Create();
  if (!shutdown_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
    stop_ = false;
  }
  worker_ = std::thread(&BrokerCallQueue::BrokerWorker, this);
  return true;
}

void BrokerCallQueue::EnqueueBrokerCall(std::string_view lane, codec::MethodCall call,
                                        std::unique_ptr<codec::MethodReply> result,
                                        BrokerStart start) {
  // Must precede the window check: cancelling also nulls window_, and the call would otherwise be
  // carried out right here.
  if (cancelled_) {
    result->Error(kCancelledCode, kCancelledMessage);
    return;
  }
  call.method = std::string(lane) + "." + call.method;
  if (window_ == nullptr) {
    BrokerOutcome outcome = transactor_.BrokerTransact(
        call, start, BrokerTarget::kServiceOrStartedBroker, platform::WaitHandle{});
    DeliverBrokerResult(*result, outcome);
    return;
  }
  if (lane == kDiagnosticsLane && !pending_.empty()) {
    result->Error(kRuntimeBusyCode, kRuntimeBusyMessage);
    return;
  }
  // Counts calls queued, in flight and finished but not yet delivered, so the 65th is refused.
  if (pending_.size() >= kMaxPendingBrokerCalls) {
    result->Error(kBrokerBusyCode, kBrokerBusyMessage);
    return;
  }
  const uint64_t id = ++last_id_;
  pending_.emplace(id, std::move(result));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(QueuedBrokerCall{id, std::move(call), start});
  }
  wake_.notify_one();
}

void BrokerCallQueue::BrokerWorker() {
  const platform::WaitHandle shutdown = shutdown_->Handle();
  for (;;) {
    QueuedBrokerCall next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !requests_.empty(); });
      if (stop_) return;
      next = std::move(requests_.front());
      requests_.pop_front();
    }
    BrokerOutcome outcome = transactor_.BrokerTransact(
        next.call, next.start, BrokerTarget::kServiceOrStartedBroker, shutdown);
    // Held across the post: CancelBrokerCalls sets stop_ and clears window_ under this lock, so
    // window_ is still valid once stop_ reads false.
    std::lock_guard<std::mutex> lock(mutex_);
    // Cancelled meanwhile: CancelBrokerCalls has answered it; the reply is wiped as it goes.
    if (stop_) return;
    completions_.push_back(BrokerCompletion{next.id, std::move(outcome)});
    window_->Post(kBrokerResultsMessage);
  }
}

void BrokerCallQueue::DeliverBrokerResults() {
  std::deque<BrokerCompletion> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so that no lock is held while replies run, as they may enqueue further calls.
    done.swap(completions_);
  }
  for (BrokerCompletion& completion : done) {
    const auto found = pending_.find(completion.id);
    if (found == pending_.end()) continue;  // already answered; its reply is wiped with `done`
    std::unique_ptr<codec::MethodReply> result = std::move(found->second);
    // Erased before answering, so a call made from the reply finds this slot free.
    pending_.erase(found);
    DeliverBrokerResult(*result, completion.outcome);
  }
}

void BrokerCallQueue::CancelBrokerCalls() {
  cancelled_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    window_ = nullptr;
    requests_.clear();
    if (shutdown_) shutdown_->Set();
  }
  wake_.notify_all();
  // The event set above aborts a running transaction so the join can finish; shutdown_ is released
  // after it because the worker still uses its handle. A second run, from the destructor, finds
  // nothing left to do.
  if (worker_.joinable()) worker_.join();
  // Answered in ascending call id; a call a result makes now is refused at once.
  std::map<uint64_t, std::unique_ptr<codec::MethodReply>> cancelled;
  cancelled.swap(pending_);
  for (auto& [id, result] : cancelled) result->Error(kCancelledCode, kCancelledMessage);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.clear();
  }
  shutdown_.reset();
}

}  // namespace kivovpn::client::broker
