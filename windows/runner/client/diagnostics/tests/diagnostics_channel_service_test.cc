// collectSnapshot from a real client program installed as kivovpn_windows beside the real
// kivovpn-service, both signed, in a private machine root: with the service running the broker
// answers; with no runtime the client answers itself, opens no pipe and asks for no elevation.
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

namespace kivovpn::client::diagnostics {
namespace {

namespace fs = std::filesystem;
using host::testing::ProgramRun;
using host::testing::RunCommand;
using platform::kErrorSuccess;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class DiagnosticsChannelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host::testing::StageInstallFolder(root_, folder_, service_, client_));
    signer_.InstallAnchor(root_.paths());
    for (const fs::path& program : {service_, client_}) ASSERT_EQ(signer_.Sign(program), "");
  }
  void TearDown() override { host::UninstallService(root_.paths()); }

  ProgramRun Execute(const fs::path& program, const std::string& arguments) const {
    return RunCommand("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" + program.string() +
                      "' " + arguments);
  }
  std::vector<std::string> Client(const std::string& mode) const {
    const ProgramRun run = Execute(client_, mode);
    EXPECT_EQ(run.code, kErrorSuccess) << ::testing::PrintToString(run.lines);
    return run.lines;
  }

  platform::TempRoot root_;
  fs::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  fs::path service_ = folder_ / "kivovpn-service";
  fs::path client_ = folder_ / "kivovpn_windows";
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Test"};
};

TEST_F(DiagnosticsChannelServiceTest, TheRunningServiceAnswersTheSnapshot) {
  ASSERT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
  std::unique_ptr<platform::ServiceManager> manager;
  ASSERT_EQ(platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect, manager),
            kErrorSuccess);
  ASSERT_TRUE(host::testing::OpenRunningService(*manager, platform::kServiceQueryStatus));

  const std::vector<std::string> lines = Client("installed");
  // The service's first answer while its own collection starts: a present runtime, pending.
  EXPECT_TRUE(Contains(lines, "reply ok presence=present collection_pending=1"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Contains(lines, "service_pipe_opens=1")) << ::testing::PrintToString(lines);
}

TEST_F(DiagnosticsChannelServiceTest, WithoutARuntimeTheClientAnswersItselfAndStartsNothing) {
  for (const char* mode : {"installed", "portable"}) {
    const std::vector<std::string> lines = Client(mode);
    EXPECT_TRUE(Contains(lines, "reply ok presence=absent collection_pending=0"))
        << mode << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "service_pipe_opens=0")) << mode;
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("elevated")) << line;
  }
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
