// The byte-level channel transport between the desktop client and the application module: one
// handler per channel name, messages that may carry a reply. Everything runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace kivovpn::engine {

// Receives the reply bytes of a sent message. An empty reply means that nobody handled it.
using BinaryReply = std::function<void(std::span<const uint8_t> reply)>;

// The way back to the sender of one message. Only the first Send counts; a responder destroyed
// without sending replies empty (unhandled). Once the messenger is gone, replies are dropped.
class BinaryResponder {
 public:
  virtual ~BinaryResponder() = default;
  virtual void Send(std::span<const uint8_t> reply) = 0;
};

using BinaryMessageHandler = std::function<void(std::span<const uint8_t> message,
                                                std::unique_ptr<BinaryResponder> responder)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Delivers the message to the channel's handler before returning. Without a handler the reply
  // callback gets an empty reply at once. The message bytes are only borrowed for the call.
  virtual void Send(std::string_view channel, std::span<const uint8_t> message,
                    BinaryReply reply) = 0;
  void Send(std::string_view channel, std::span<const uint8_t> message) {
    Send(channel, message, BinaryReply());
  }

  // Replaces the channel's handler; an empty handler removes it. A handler may replace or remove
  // handlers (its own included) while it runs.
  virtual void SetMessageHandler(std::string_view channel, BinaryMessageHandler handler) = 0;
};

}  // namespace kivovpn::engine
