// The modes of this build of kivovpn-service. The service, its installation and the brokers run;
// the tunnel-service host is not part of it yet: it says so on stderr and fails.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/service/entry/service_program.h"

namespace kivovpn::service {

class ProductionServiceModes final : public ServiceModes {
 public:
  uint32_t RunService() override;
  uint32_t InstallService() override;
  uint32_t UninstallService() override;
  uint32_t RunBroker(uint32_t client_pid, bool portable) override;
  uint32_t RunWireGuardService(const std::string& config_path) override;
};

}  // namespace kivovpn::service
