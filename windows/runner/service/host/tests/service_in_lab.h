// Where every test of the whole service with tunnels starts: the product's adapter name held (it is
// one for the whole machine, so one such test at a time), a fresh lab, and the service installed in
// the lab's client namespace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/testing/machine_name_lock.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"

namespace kivovpn::host::testing {

inline constexpr const char* kAdapterName = "KivoVPN";

// False, with the test failed or skipped, when any of the three is not there. The caller declares
// the service after the lab, so that it is uninstalled while its namespace still exists.
inline bool InstallServiceInLab(std::unique_ptr<platform::MachineNameLock>& adapter_lock,
                                std::unique_ptr<platform::NetworkLab>& lab,
                                std::unique_ptr<ServiceInNamespace>& service) {
  adapter_lock = platform::MachineNameLock::Acquire(kAdapterName);
  if (!adapter_lock) {
    ADD_FAILURE() << "the adapter's name cannot be held";
    return false;
  }
  std::string reason;
  lab = platform::NetworkLab::Create({.ipv6 = true}, reason);
  if (!lab) {
    platform::MissingPrerequisite(reason);
    return false;
  }
  service = std::make_unique<ServiceInNamespace>(lab->client());
  const ::testing::AssertionResult installed = service->Install();
  EXPECT_TRUE(installed);
  return static_cast<bool>(installed);
}

}  // namespace kivovpn::host::testing
