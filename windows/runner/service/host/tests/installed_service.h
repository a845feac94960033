// The installed service as the host tests reach it through the service manager: opened with the
// rights they use and waited for until it runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/service_installation.h"

namespace kivovpn::host::testing {

inline constexpr uint64_t kStateTimeoutMs = 60'000;

inline constexpr uint32_t kQueryAndControl =
    platform::kServiceQueryConfig | platform::kServiceQueryStatus | platform::kServiceStop |
    platform::kServiceUserDefinedControl;

// The registered service once it runs, with its running status in `running` (may be null); empty
// (the test failed) when it cannot be opened or does not come to run.
inline std::unique_ptr<platform::ServiceHandle> OpenRunningService(
    platform::ServiceManager& manager, uint32_t access,
    platform::ServiceStatus* running = nullptr) {
  std::unique_ptr<platform::ServiceHandle> service;
  const uint32_t error = manager.OpenService(kServiceName, access, service);
  if (!service ||
      platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs,
                                    running) != platform::kErrorSuccess) {
    ADD_FAILURE() << "the service does not run: " << error;
    return nullptr;
  }
  return service;
}

}  // namespace kivovpn::host::testing
