// A process the client started (a broker, the service's installer) as the connection holds it:
// the platform's process reference, whose exit code can be read once it has ended.
#pragma once

#include <memory>
#include <optional>

#include "windows/runner/client/broker/broker_environment.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::client::broker {

class HeldBrokerProcess final : public BrokerProcess {
 public:
  explicit HeldBrokerProcess(std::unique_ptr<platform::ProcessRef> process)
      : process_(std::move(process)) {}
  uint32_t Pid() const override { return process_->Identity().pid; }
  bool HasEnded() const override { return !process_->IsAlive(); }
  std::optional<uint32_t> ExitCode() const override { return process_->ExitCode(); }
  const platform::ProcessRef& process() const { return *process_; }

 private:
  std::unique_ptr<platform::ProcessRef> process_;
};

// Null stays null.
inline std::unique_ptr<BrokerProcess> Held(std::unique_ptr<platform::ProcessRef> process) {
  if (!process) return nullptr;
  return std::make_unique<HeldBrokerProcess>(std::move(process));
}

}  // namespace kivovpn::client::broker
