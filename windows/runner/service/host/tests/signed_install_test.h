// A test case around a real install: kivovpn-service and a client program (the build's stand-in,
// KIVOVPN_BROKER_TEST_CLIENT) in a root-owned folder under Program Files of a private machine
// root, both signed by a test signer the machine trusts; the service is removed when it ends.
#pragma once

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

namespace kivovpn::host::testing {

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SignedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StageInstallFolder(root_, folder_, service_, client_));
    signer_.InstallAnchor(root_.paths());
    for (const std::filesystem::path& program : {service_, client_}) {
      ASSERT_EQ(signer_.Sign(program), "");
    }
  }
  void TearDown() override { UninstallService(root_.paths()); }

  // Runs a program of the install with the machine root in its environment.
  ProgramRun Execute(const std::filesystem::path& program, const std::string& arguments) const {
    return RunCommand("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" + program.string() +
                      "' " + arguments);
  }
  // The client program's lines; the test fails when it did not end well.
  std::vector<std::string> Client(const std::string& arguments) const {
    const ProgramRun run = Execute(client_, arguments);
    EXPECT_EQ(run.code, platform::kErrorSuccess) << ::testing::PrintToString(run.lines);
    return run.lines;
  }

  // Installs and starts the service; its process id once it runs (0 when it does not).
  uint32_t InstallRunning() {
    EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, platform::kErrorSuccess);
    std::unique_ptr<platform::ServiceManager> manager;
    if (platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect, manager) !=
        platform::kErrorSuccess) {
      return 0;
    }
    platform::ServiceStatus running;
    return OpenRunningService(*manager, platform::kServiceQueryStatus, &running)
               ? running.process_id
               : 0;
  }

  platform::TempRoot root_;
  std::filesystem::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  std::filesystem::path service_ = folder_ / "kivovpn-service";
  std::filesystem::path client_ = folder_ / "kivovpn_windows";
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Test"};
};

}  // namespace kivovpn::host::testing
