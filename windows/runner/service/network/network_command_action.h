// An action that runs one network command: logs the command line, runs it with failure recording
// and logs what it wrote.
#pragma once

#include "windows/runner/service/network/action.h"
#include "windows/runner/service/network/network_command.h"

namespace kivovpn::network {

class NetworkCommandAction : public Action {
 public:
  explicit NetworkCommandAction(NetworkCommand command) : command_(std::move(command)) {}

  ActionResult Execute(std::ostream& log) override;
  std::string ToString() const override { return command_.ToString(); }
  const NetworkCommand& command() const { return command_; }

 private:
  NetworkCommand command_;
};

}  // namespace kivovpn::network
