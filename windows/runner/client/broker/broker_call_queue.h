// The broker calls of the desktop client's channels: accepted on the main thread, carried out one
// after another by one worker thread, and answered on the main thread when the worker posts the
// broker-results message to the main window.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "windows/runner/client/broker/broker_failure.h"
#include "windows/runner/client/broker/broker_transactor.h"
#include "windows/runner/client/window_messages.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/platform/core/manual_reset_event.h"

namespace kivovpn::client::broker {

inline constexpr size_t kMaxPendingBrokerCalls = 64;
// The lane whose calls never queue behind another broker call.
inline constexpr std::string_view kDiagnosticsLane = "diagnostics";

class BrokerCallQueue {
 public:
  explicit BrokerCallQueue(BrokerTransactor& transactor) : transactor_(transactor) {}
  // Cancels what is still pending (as CancelBrokerCalls).
  ~BrokerCallQueue();
  BrokerCallQueue(const BrokerCallQueue&) = delete;
  BrokerCallQueue& operator=(const BrokerCallQueue&) = delete;

  // False without a window, when a worker already runs, after CancelBrokerCalls, or when no
  // shutdown event can be had. A thread that cannot be started throws std::system_error, as
  // thread creation does.
  bool StartBrokerWorker(WindowMessageTarget* window);

  // Main thread. The call's method is the method within the lane ("wireguard", "openvpn",
  // "diagnostics"); the result is answered exactly once. With a worker the call is queued (or
  // refused at once); before any worker it is carried out before this returns; after
  // CancelBrokerCalls it is refused operation_cancelled (a quitting client starts nothing).
  void EnqueueBrokerCall(std::string_view lane, codec::MethodCall call,
                         std::unique_ptr<codec::MethodReply> result, BrokerStart start);

  // Main thread, on the broker-results message: answers every finished call.
  void DeliverBrokerResults();

  // Main thread, as the main window goes: stops the worker (aborting the call in flight, an
  // elevation prompt included), answers every pending call operation_cancelled; later calls are
  // refused the same way.
  void CancelBrokerCalls();

  size_t pending() const { return pending_.size(); }

 private:
  struct QueuedBrokerCall {
    uint64_t id = 0;
    codec::MethodCall call;  // its arguments' strings and bytes are wiped when it goes
    BrokerStart start = BrokerStart::kNever;
  };
  struct BrokerCompletion {
    uint64_t id = 0;
    BrokerOutcome outcome;
  };

  void BrokerWorker();

  BrokerTransactor& transactor_;
  // Main thread only.
  std::map<uint64_t, std::unique_ptr<codec::MethodReply>> pending_;
  uint64_t last_id_ = 0;
  bool cancelled_ = false;  // by CancelBrokerCalls, for good
  std::unique_ptr<platform::ManualResetEvent> shutdown_;
  std::thread worker_;

  std::mutex mutex_;  // guards the two queues, the window and the stop flag
  std::condition_variable wake_;
  std::deque<QueuedBrokerCall> requests_;
  std::deque<BrokerCompletion> completions_;
  WindowMessageTarget* window_ = nullptr;  // null while no worker runs
  bool stop_ = false;
};

}  // namespace kivovpn::client::broker
