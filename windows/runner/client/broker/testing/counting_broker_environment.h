// The machine's broker environment as the client test programs use it: everything real, with a
// count of how often the service's pipe was opened.
#pragma once

#include <cstdint>
#include <memory>

#include "windows/runner/client/broker/system_broker_environment.h"

namespace kivovpn::client::broker::testing {

class CountingEnvironment final : public SystemBrokerEnvironment {
 public:
  using SystemBrokerEnvironment::SystemBrokerEnvironment;
  std::unique_ptr<platform::PipeEnd> OpenServicePipe(uint32_t service_pid,
                                                     uint32_t& error) override {
    ++service_pipe_opens;
    return SystemBrokerEnvironment::OpenServicePipe(service_pid, error);
  }
  int service_pipe_opens = 0;
};

}  // namespace kivovpn::client::broker::testing
