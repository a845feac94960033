// The binary messenger of the engine: a table of channel handlers on the UI thread. Public so
// that the host's channel tests can run without a view.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "windows/runner/engine/public/binary_messenger.h"

namespace kivovpn::engine {

class EngineMessenger final : public BinaryMessenger {
 public:
  EngineMessenger();
  ~EngineMessenger() override;
  EngineMessenger(const EngineMessenger&) = delete;
  EngineMessenger& operator=(const EngineMessenger&) = delete;

  using BinaryMessenger::Send;
  void Send(std::string_view channel, std::span<const uint8_t> message,
            BinaryReply reply) override;
  void SetMessageHandler(std::string_view channel, BinaryMessageHandler handler) override;

 private:
  // Shared with the handler that runs, so it survives being replaced while it runs.
  std::map<std::string, std::shared_ptr<BinaryMessageHandler>, std::less<>> handlers_;
  // Responders hold it weakly: a reply after the messenger is gone is dropped.
  std::shared_ptr<int> alive_;
};

}  // namespace kivovpn::engine
