// Both VPN channels against the real kivovpn-service, installed by our service manager from a
// signed, root-owned install folder in a private machine root, with the channels' program beside
// it as kivovpn_windows: forwarded calls (whether OpenVPN can be used among them) reach the running
// service and come back unchanged, and the identity the broker made is then answered from the
// store by the client itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/tests/install_folder.h"
#include "windows/runner/service/host/tests/installed_service.h"
#include "windows/runner/service/host/tests/running_program.h"

namespace kivovpn::client::vpn {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;

class VpnChannelsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host::testing::StageInstallFolder(root_, folder_, service_, client_));
    signer_.InstallAnchor(root_.paths());
    for (const fs::path& program : {service_, client_}) ASSERT_EQ(signer_.Sign(program), "");
  }
  void TearDown() override { host::UninstallService(root_.paths()); }

  host::testing::ProgramRun Execute(const fs::path& program, const std::string& arguments) const {
    return host::testing::RunCommand("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" +
                                     program.string() + "' " + arguments);
  }

  platform::TempRoot root_;
  fs::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  fs::path service_ = folder_ / "kivovpn-service";
  fs::path client_ = folder_ / "kivovpn_windows";
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Test"};
};

TEST_F(VpnChannelsServiceTest, ForwardedCallsReachTheServiceAndItsIdentityIsReadHere) {
  ASSERT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
  std::unique_ptr<platform::ServiceManager> manager;
  ASSERT_EQ(platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect, manager),
            kErrorSuccess);
  ASSERT_TRUE(host::testing::OpenRunningService(*manager, platform::kServiceQueryStatus));

  const host::testing::ProgramRun run = Execute(client_, "");
  ASSERT_EQ(run.code, kErrorSuccess) << ::testing::PrintToString(run.lines);
  ASSERT_EQ(run.lines.size(), 5u) << ::testing::PrintToString(run.lines);
  // Each line without its count of service pipe opens, and whether the service was asked (the
  // service frees its pipe a moment after a client's acknowledgement, so a call may open it twice).
  std::vector<std::string> answers;
  std::vector<bool> asked;
  for (const std::string& line : run.lines) {
    const size_t opens = line.rfind(" opens=");
    ASSERT_NE(opens, std::string::npos) << line;
    answers.push_back(line.substr(0, opens));
    asked.push_back(line.substr(opens) != " opens=0");
  }

  // The broker made the key; the second answer is the same key, read without the broker.
  const std::string prefix = "wireguard getOrCreatePublicKey ok ";
  ASSERT_TRUE(answers[0].starts_with(prefix)) << answers[0];
  EXPECT_EQ(answers[0].size(), prefix.size() + 44) << answers[0];
  EXPECT_TRUE(asked[0]);
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_FALSE(asked[1]);
  // Status maps from the broker carry what only it knows.
  EXPECT_EQ(answers[2],
            "wireguard networkProtectionStatus ok map active killSwitch ownedByAnotherUser phase");
  EXPECT_TRUE(asked[2]);
  EXPECT_EQ(answers[3],
            "openvpn networkProtectionStatus ok map active killSwitch ownedByAnotherUser phase");
  EXPECT_TRUE(asked[3]);
  // The service that makes the tunnel says whether it can: its driver package and its TUN device.
  EXPECT_EQ(answers[4], "openvpn isAvailable ok true");
  EXPECT_TRUE(asked[4]);
}

}  // namespace
}  // namespace kivovpn::client::vpn
