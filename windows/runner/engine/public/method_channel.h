// A named channel of method calls on the binary messenger, in the codec's method-call and reply
// envelope formats: the handler side of a channel, and calls towards the other side.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/common/codec/broker_error.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/engine/public/binary_messenger.h"
#include "windows/runner/engine/public/method_result.h"

namespace kivovpn::engine {

using MethodCallHandler =
    std::function<void(const codec::MethodCall& call, std::unique_ptr<MethodResult> result)>;

// What a call made with InvokeMethod came back with.
struct MethodResponse {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  codec::TypedValue value;   // kSuccess: the result, null when there is none
  codec::BrokerError error;  // kError
};

// The error a caller sees when the reply is not a readable envelope.
inline constexpr std::string_view kInvalidReplyCode = "invalid_reply";

using MethodResponseCallback = std::function<void(MethodResponse response)>;

// Must not outlive the messenger. Destroying the channel disables its handler at once: messages
// that arrive afterwards are answered as unhandled, and the handler's captures are released.
class MethodChannel {
 public:
  MethodChannel(std::string name, BinaryMessenger& messenger);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const;

  // An empty handler removes the channel's handler from the messenger. A message that is not a
  // readable method call is answered with an empty reply and never reaches the handler.
  void SetMethodCallHandler(MethodCallHandler handler);

  // A call without a reply: the events one side sends the other.
  void InvokeMethod(std::string_view method, std::optional<codec::TypedValue> arguments);
  // A call whose answer comes to `callback` (synchronously when the other side answers at once).
  void InvokeMethod(std::string_view method, std::optional<codec::TypedValue> arguments,
                    MethodResponseCallback callback);

 private:
  struct State;
  BinaryMessenger& messenger_;
  std::shared_ptr<State> state_;
};

// Decodes a reply: empty is not implemented, an unreadable envelope an `invalid_reply` error.
MethodResponse DecodeMethodResponse(std::span<const uint8_t> reply);

}  // namespace kivovpn::engine
