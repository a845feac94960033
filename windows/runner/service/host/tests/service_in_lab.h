// Where every test of the whole service with tunnels starts: a fresh lab, and the service installed
// in the lab's client namespace under a machine root of its own. The product's adapter name is one
// per network namespace and its control socket one per root, so such tests run side by side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"

namespace kivovpn::host::testing {

inline constexpr const char* kAdapterName = "KivoVPN";

// Call through ASSERT_NO_FATAL_FAILURE, then stop as well when the test was skipped. The caller
// declares the service after the lab, so that it is uninstalled while its namespace still exists.
inline void InstallServiceInLab(std::unique_ptr<platform::NetworkLab>& lab,
                                std::unique_ptr<ServiceInNamespace>& service) {
  std::string reason;
  lab = platform::NetworkLab::Create({.ipv6 = true}, reason);
  if (!lab) return platform::MissingPrerequisite(reason);
  service = std::make_unique<ServiceInNamespace>(lab->client());
  ASSERT_TRUE(service->Install());
}

}  // namespace kivovpn::host::testing
