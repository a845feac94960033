// The serving runtime's hold on the client's program group, with real processes in a real group:
// one client at a time, replaced by the next verified one, and gone when released.
#include "windows/runner/service/host/protected_serving_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/program_group.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/service/openvpn/system_openvpn_module.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/wireguard/system_wireguard_module.h"

namespace kivovpn::host {
namespace {

constexpr auto kAfterEachRead = platform::ProcessRef::AliveCheck::kAfterEachRead;

TEST(ProtectedServingRuntime, HoldsOneClientAtATimeInTheGroupAndEmptiesItOnRelease) {
  const std::string name =
      "kivovpn-test/runtime-" + std::to_string(platform::CurrentProcessId()) + "/client";
  const auto first = platform::StartLabCommand({"sleep", "30"});
  const auto second = platform::StartLabCommand({"sleep", "30"});
  ASSERT_TRUE(first && second);
  uint32_t error = 0;
  const auto a = platform::ProcessRef::Open(first->Pid(), error);
  const auto b = platform::ProcessRef::Open(second->Pid(), error);
  ASSERT_TRUE(a && b);
  protection::NetworkProtection protection(protection::MakeNetworkProtectionEnvironment(
      [] { return service::ProcessMode::kBroker; }, [](const std::string&) { return 0u; }));
  platform::TempRoot root;
  wireguard::SystemWireGuardModule wireguard(
      root.paths(), protection, "/bin/false",
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  openvpn::SystemOpenVpnModule openvpn(root.paths(), protection,
                                       native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  std::vector<uint32_t> members;
  std::filesystem::path folder;
  {
    ProtectedServingRuntime runtime(protection, wireguard.runtime(), openvpn, name,
                                    platform::SystemClock());
    EXPECT_EQ(&runtime.openvpn(), &openvpn.operations());
    EXPECT_TRUE(runtime.openvpn().IsOpenVpnIdle());
    ASSERT_TRUE(runtime.AdmitClientProcess(*a, kAfterEachRead));
    EXPECT_TRUE(runtime.AdmitClientProcess(*a, kAfterEachRead));  // already the client
    const auto group = platform::ProgramGroup::Open(name, error);
    ASSERT_TRUE(group);
    folder = std::filesystem::path("/sys/fs/cgroup") / group->match().path;
    EXPECT_TRUE(group->Contains(*a));
    // The next verified client (another owner's, or the owner's new one) takes the place.
    ASSERT_TRUE(runtime.AdmitClientProcess(*b, kAfterEachRead));
    EXPECT_EQ(group->ListMembers(members), platform::kErrorSuccess);
    EXPECT_EQ(members, std::vector<uint32_t>{second->Pid()});
    runtime.ReleaseClientProcess();
    EXPECT_EQ(group->ListMembers(members), platform::kErrorSuccess);
    EXPECT_TRUE(members.empty());
    // A client that has ended is not taken.
    second->Kill();
    second->Join();
    EXPECT_FALSE(runtime.AdmitClientProcess(*b, kAfterEachRead));
    ASSERT_TRUE(runtime.AdmitClientProcess(*a, kAfterEachRead));
  }
  // The runtime's end takes the group away, its client out first.
  EXPECT_TRUE(a->IsAlive());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace kivovpn::host
