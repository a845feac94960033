// The module's way to the desktop client: one method channel per name on the engine's messenger,
// kept for the module's life; a call is a task that yields the answer or throws the failure.
#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/engine/public/binary_messenger.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::app {

// A call the desktop client makes towards the module (its events); answered null once the task
// has finished.
using IncomingCallHandler =
    std::function<QCoro::Task<>(std::string method, codec::TypedValue arguments)>;

class ChannelClient {
 public:
  explicit ChannelClient(engine::BinaryMessenger& messenger);
  ~ChannelClient();
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;

  // The answer (null when the method answers nothing). Throws ChannelError for the error triple
  // (an unreadable reply included) and MissingChannelHandler when nobody handles the method. An
  // answer given at once still resumes the caller on a later turn of the event loop.
  QCoro::Task<codec::TypedValue> Invoke(std::string channel, std::string method,
                                        std::optional<codec::TypedValue> arguments = {});

  // Replaces the handler of the calls that arrive on `channel`. A failure of the handler is traced
  // and the call still answered null.
  void SetIncomingCallHandler(const std::string& channel, IncomingCallHandler handler);

 private:
  engine::MethodChannel& Channel(const std::string& name);

  engine::BinaryMessenger& messenger_;
  // Answers that arrive after the client is gone find it expired and are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::map<std::string, std::unique_ptr<engine::MethodChannel>, std::less<>> channels_;
};

}  // namespace kivovpn::app
