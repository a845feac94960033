#include "app/runtime/channel_client.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <utility>

#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"
#include "app/runtime/loop_post.h"
#include "app/runtime/suspended_tasks.h"

namespace kivovpn::app {
namespace {

// What one call waits on: filled by the reply callback, read once the caller resumed.
struct PendingCall {
  std::function<void()> resume;
  std::optional<engine::MethodResponse> response;
};

// Sends the call when the caller suspends. The caller always resumes from a posted turn, even when
// the other side answered inside InvokeMethod, so no caller runs on inside the sender's stack.
class CallAwaiter {
 public:
  CallAwaiter(engine::MethodChannel& channel, std::string_view method,
              std::optional<codec::TypedValue> arguments, std::weak_ptr<int> client_alive)
      : channel_(channel),
        method_(method),
        arguments_(std::move(arguments)),
        client_alive_(std::move(client_alive)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> waiter) {
    wait_.Suspend(waiter);
    pending_->resume = wait_.Resumer();
    channel_.InvokeMethod(
        method_, std::move(arguments_),
        [pending = pending_, alive = client_alive_](engine::MethodResponse response) {
          if (alive.expired() || pending->response) return;
          pending->response = std::move(response);
          PostToLoop([pending, alive] {
            if (!alive.expired()) pending->resume();
          });
        });
  }

  engine::MethodResponse await_resume() { return std::move(*pending_->response); }

 private:
  engine::MethodChannel& channel_;
  std::string_view method_;
  std::optional<codec::TypedValue> arguments_;
  std::weak_ptr<int> client_alive_;
  std::shared_ptr<PendingCall> pending_ = std::make_shared<PendingCall>();
  // Goes with the caller's frame: a reply after that frame was destroyed resumes nothing.
  SuspendedWait wait_;
};

// Runs one incoming call's handler to its end, then answers null whatever became of it: the
// desktop client only learns that the module has dealt with the event.
QCoro::Task<> AnswerWhenHandled(IncomingCallHandler handler, codec::MethodCall call,
                                std::unique_ptr<engine::MethodResult> result) {
  try {
    co_await handler(std::move(call.method), std::move(call.arguments));
  } catch (...) {
    DiagnosticLog::RecordFailure("channels", std::current_exception(), "incoming_call_failed");
  }
  result->Success(std::nullopt);
}

}  // namespace

ChannelClient::ChannelClient(engine::BinaryMessenger& messenger) : messenger_(messenger) {}

ChannelClient::~ChannelClient() = default;

engine::MethodChannel& ChannelClient::Channel(const std::string& name) {
  auto found = channels_.find(name);
  if (found == channels_.end()) {
    found =
        channels_.emplace(name, std::make_unique<engine::MethodChannel>(name, messenger_)).first;
  }
  return *found->second;
}

QCoro::Task<codec::TypedValue> ChannelClient::Invoke(std::string channel, std::string method,
                                                     std::optional<codec::TypedValue> arguments) {
  // `this` is used only before the wait: after it the client may be gone.
  engine::MethodResponse response =
      co_await CallAwaiter(Channel(channel), method, std::move(arguments), alive_);
  switch (response.kind) {
    case engine::MethodResponse::Kind::kSuccess:
      co_return std::move(response.value);
    case engine::MethodResponse::Kind::kError:
      throw ChannelError(std::move(response.error.code), std::move(response.error.message),
                         std::move(response.error.details).value_or(codec::TypedValue()));
    case engine::MethodResponse::Kind::kNotImplemented:
      break;
  }
  throw MissingChannelHandler(std::move(channel), std::move(method));
}

void ChannelClient::SetIncomingCallHandler(const std::string& channel,
                                           IncomingCallHandler handler) {
  if (!handler) {
    Channel(channel).SetMethodCallHandler(nullptr);
    return;
  }
  Channel(channel).SetMethodCallHandler(
      [handler = std::move(handler)](const codec::MethodCall& call,
                                     std::unique_ptr<engine::MethodResult> result) {
        Detach("channels", AnswerWhenHandled(handler, call, std::move(result)));
      });
}

}  // namespace kivovpn::app
