// The modes of this build of kivovpn-service: the service, its installation, the brokers and the
// tunnel-service host and the boot-time filters.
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
  uint32_t RunBootProtection() override;
};

}  // namespace kivovpn::service
