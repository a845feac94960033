// The tunnel service's state as the machine's service manager gives it: absent and created but
// never started both read as stopped and known.
#include "windows/runner/client/vpn/vpn_runtime_probe.h"

#include <gtest/gtest.h>

#include <memory>

#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::client::vpn {
namespace {

TEST(SystemTunnelServiceQuery, ReadsTheTunnelServiceThroughTheServiceManager) {
  const platform::TempRoot root;
  // The query is built once and asked twice below, so the second answer has to come from the same
  // object after the service was created.
  const TunnelServiceQuery query =
      SystemTunnelServiceQuery(root.paths(), platform::SystemClock(), platform::SystemSleeper());
  platform::ServiceRunState state = query();
  // The known flag is checked beside the state because a stopped state alone would not show that
  // the service manager could be read.
  EXPECT_TRUE(state.known);
  EXPECT_EQ(state.state, platform::kServiceStopped);

  std::unique_ptr<platform::ServiceManager> manager;
  // Creating a service needs more than the connect right, hence full access here.
  ASSERT_EQ(platform::ServiceManager::Open(root.paths(), platform::kScManagerAllAccess, manager),
            platform::kErrorSuccess);
  platform::ServiceConfig config;
  // The service is never started in this test, so the program only has to be a plausible path.
  config.binary_path = "/usr/bin/true";
  std::unique_ptr<platform::ServiceHandle> service;
  ASSERT_EQ(manager->CreateService(runtime::kTunnelServiceName, config,
                                   platform::kServiceAllAccess, service),
            platform::kErrorSuccess);
  state = query();
  EXPECT_TRUE(state.known);
  EXPECT_EQ(state.state, platform::kServiceStopped);
  // Deleted through the handle that created it, which still has full access.
  EXPECT_EQ(service->Delete(), platform::kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::client::vpn
