// The two ends of the engine's channels: the host's and the application module's. What one end
// sends reaches the handler set for that channel on the other end, so both sides may handle the
// same channel name (the host its methods, the module its events). Public so that the host's
// channel tests can play the module without a view.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "windows/runner/engine/public/binary_messenger.h"

namespace kivovpn::engine {

class MessengerPair {
 public:
  MessengerPair();
  ~MessengerPair();
  MessengerPair(const MessengerPair&) = delete;
  MessengerPair& operator=(const MessengerPair&) = delete;

  BinaryMessenger& host() { return host_; }
  BinaryMessenger& app() { return app_; }

 private:
  class End final : public BinaryMessenger {
   public:
    End(End& peer, std::weak_ptr<int> alive) : peer_(peer), alive_(std::move(alive)) {}

    using BinaryMessenger::Send;
    void Send(std::string_view channel, std::span<const uint8_t> message,
              BinaryReply reply) override;
    void SetMessageHandler(std::string_view channel, BinaryMessageHandler handler) override;

   private:
    End& peer_;
    // Responders hold it weakly: a reply after the pair is gone is dropped.
    std::weak_ptr<int> alive_;
    // Shared with the handler that runs, so it survives being replaced while it runs.
    std::map<std::string, std::shared_ptr<BinaryMessageHandler>, std::less<>> handlers_;
  };

  std::shared_ptr<int> alive_;
  End host_;
  End app_;
};

}  // namespace kivovpn::engine
