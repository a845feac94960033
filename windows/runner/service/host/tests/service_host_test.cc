// The installed service end to end: the real, signed kivovpn-service installed in a root-owned
// folder of a private machine root, registered, started and stopped by our service manager, and
// met by a signed stand-in desktop client over the real pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/exit_codes.h"
#include "windows/runner/platform/fakes/temp_root.h"
#include "windows/runner/platform/registry.h"
#include "windows/runner/platform/service_manager.h"
#include "windows/runner/platform/win32_error.h"
#include "windows/runner/service/host/service_control.h"
#include "windows/runner/service/host/service_installation.h"

namespace kivovpn::host {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;

constexpr uint32_t kRootUid = 0;
constexpr uint64_t kStateTimeoutMs = 60'000;

// Runs a command to its end: its output lines and the Win32 code it exited with.
struct ProgramRun {
  std::vector<std::string> lines;
  std::optional<uint32_t> code;
};

ProgramRun RunCommand(const std::string& command) {
  ProgramRun run;
  FILE* stream = ::popen(command.c_str(), "r");
  if (stream == nullptr) return run;
  char line[256];
  while (std::fgets(line, sizeof line, stream) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run.lines.push_back(text);
  }
  const int status = ::pclose(stream);
  if (status != -1 && WIFEXITED(status)) {
    run.code = platform::Win32FromExitByte(static_cast<uint8_t>(WEXITSTATUS(status)));
  }
  return run;
}

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.MakeUserHome(kRootUid));
    fs::create_directories(folder_);
    for (const fs::path& folder : {root_.paths().ProgramFiles(), folder_}) {
      fs::permissions(folder, fs::perms(0755));
    }
    const auto kOptions = fs::copy_options::overwrite_existing;
    ASSERT_TRUE(fs::copy_file(KIVOVPN_SERVICE_BINARY, service_, kOptions));
    ASSERT_TRUE(fs::copy_file(KIVOVPN_BROKER_TEST_CLIENT, client_, kOptions));
    signer_.InstallAnchor(root_.paths());
    for (const fs::path& program : {service_, client_}) {
      ASSERT_EQ(signer_.Sign(program), "");
      fs::permissions(program, fs::perms(0755));
    }
  }

  // Whatever a test left registered is stopped and removed, also when it failed.
  void TearDown() override { UninstallService(root_.paths()); }

  ProgramRun Execute(const fs::path& program, const std::string& argument) const {
    return RunCommand("KIVOVPN_ROOT='" + root_.path().string() + "' exec '" + program.string() +
                      "' " + argument);
  }

  std::string BinaryPath() const { return "\"" + service_.string() + "\" --kivovpn-vpn-service"; }

  std::unique_ptr<platform::ServiceHandle> OpenService(uint32_t access, uint32_t& error) {
    if (!manager_) {
      error = platform::ServiceManager::Open(root_.paths(), platform::kScManagerAllAccess, manager_);
      if (error != kErrorSuccess) return nullptr;
    }
    std::unique_ptr<platform::ServiceHandle> service;
    error = manager_->OpenService(kServiceName, access, service);
    return service;
  }

  bool EndpointPublished() const {
    uint32_t error = kErrorSuccess;
    return broker_pipe::ReadBrokerEndpoint(root_.paths(), error).has_value();
  }

  platform::TempRoot root_;
  fs::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  fs::path service_ = folder_ / "kivovpn-service";
  fs::path client_ = folder_ / "kivovpn_windows";
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Test"};
  std::unique_ptr<platform::ServiceManager> manager_;
};

constexpr uint32_t kQueryAndControl = platform::kServiceQueryConfig |
                                      platform::kServiceQueryStatus | platform::kServiceStop |
                                      platform::kServiceUserDefinedControl;

TEST_F(ServiceHostTest, InstallsStartsServesAndUninstalls) {
  EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);

  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl, error);
  ASSERT_TRUE(service) << error;
  platform::ServiceConfig config;
  ASSERT_EQ(service->QueryConfig(config), kErrorSuccess);
  EXPECT_EQ(config, MakeServiceConfig(BinaryPath()));
  platform::ServiceStatus status;
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs,
                                          &status),
            kErrorSuccess);
  EXPECT_EQ(status.controls_accepted,
            platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
  EXPECT_TRUE(EndpointPublished());

  // Installed and running already: a second installation only confirms it.
  EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);

  // A hand-off request without a lease is not granted, and the service goes on serving.
  EXPECT_EQ(service->Control(kServiceControlHandoff), kErrorSuccess);
  const ProgramRun client = Execute(client_, "ask");
  ASSERT_EQ(client.code, kErrorSuccess);
  ASSERT_EQ(client.lines.size(), 2u);
  EXPECT_EQ(client.lines[1], "wireguard.isConnected not_implemented");

  EXPECT_EQ(Execute(service_, "--kivovpn-uninstall-service").code, kErrorSuccess);
  EXPECT_FALSE(EndpointPublished());
  EXPECT_FALSE(OpenService(platform::kServiceQueryStatus, error));
  EXPECT_EQ(error, platform::kErrorServiceDoesNotExist);
  // Nothing left to remove is no failure.
  EXPECT_EQ(Execute(service_, "--kivovpn-uninstall-service").code, kErrorSuccess);
}

TEST_F(ServiceHostTest, AStopEndsServingAndRemovesTheEndpointRecord) {
  ASSERT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl, error);
  ASSERT_TRUE(service) << error;
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs),
            kErrorSuccess);
  ASSERT_TRUE(EndpointPublished());

  EXPECT_EQ(service->Control(platform::kServiceControlStop), kErrorSuccess);
  platform::ServiceStatus status;
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceStopped, kStateTimeoutMs,
                                          &status),
            kErrorSuccess);
  EXPECT_EQ(status.win32_exit_code, kErrorSuccess);
  EXPECT_FALSE(EndpointPublished());
  // Stopped, the service refuses a hand-off request.
  EXPECT_EQ(service->Control(kServiceControlHandoff), platform::kErrorServiceNotActive);
}

TEST_F(ServiceHostTest, AClientOutsideTheInstallFolderGetsNoReply) {
  ASSERT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl, error);
  ASSERT_TRUE(service) << error;
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs),
            kErrorSuccess);
  // The same signed program, but not the one beside the service.
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(client_, elsewhere / "kivovpn_windows");
  EXPECT_EQ(Execute(elsewhere / "kivovpn_windows", "intrude").code, kErrorSuccess);
  EXPECT_EQ(Execute(client_, "ask").code, kErrorSuccess);
  // The desktop client beside the service, but unsigned.
  ASSERT_TRUE(fs::copy_file(KIVOVPN_BROKER_TEST_CLIENT, client_,
                            fs::copy_options::overwrite_existing));
  EXPECT_EQ(Execute(client_, "intrude").code, kErrorSuccess);
}

TEST_F(ServiceHostTest, StartingDuringMaintenanceStopsWithoutAPipe) {
  ASSERT_EQ(Execute(service_, "--kivovpn-install-service").code, kErrorSuccess);
  uint32_t error = kErrorSuccess;
  const auto service = OpenService(kQueryAndControl | platform::kServiceStart, error);
  ASSERT_TRUE(service) << error;
  // A stop is accepted only once the service runs.
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceRunning, kStateTimeoutMs),
            kErrorSuccess);
  ASSERT_TRUE(StopServiceAndWait(*service));

  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryHive::LocalMachine(root_.paths())
                .CreateKey(common::kMaintenanceKeyPath, platform::RegistryKeyOption::kNonVolatile,
                           key),
            kErrorSuccess);
  // Installation waits for the update too.
  EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, platform::kErrorBusy);
  EXPECT_EQ(service->Start(), kErrorSuccess);
  platform::ServiceStatus status;
  ASSERT_EQ(platform::WaitForServiceState(*service, platform::kServiceStopped, kStateTimeoutMs,
                                          &status),
            kErrorSuccess);
  EXPECT_EQ(status.win32_exit_code, platform::kErrorInstallAlreadyRunning);
  EXPECT_FALSE(EndpointPublished());
}

TEST_F(ServiceHostTest, AnotherRegistrationUnderTheNameIsLeftUnchanged) {
  uint32_t error = kErrorSuccess;
  ASSERT_EQ(platform::ServiceManager::Open(root_.paths(), platform::kScManagerAllAccess, manager_),
            kErrorSuccess);
  platform::ServiceConfig other = MakeServiceConfig("/usr/bin/true --kivovpn-vpn-service");
  other.start_type = platform::kServiceDemandStart;
  std::unique_ptr<platform::ServiceHandle> created;
  ASSERT_EQ(manager_->CreateService(kServiceName, other, platform::kServiceQueryConfig, created),
            kErrorSuccess);

  EXPECT_EQ(Execute(service_, "--kivovpn-install-service").code, platform::kErrorBadConfiguration);
  const auto service = OpenService(kQueryAndControl, error);
  ASSERT_TRUE(service) << error;
  platform::ServiceConfig config;
  ASSERT_EQ(service->QueryConfig(config), kErrorSuccess);
  EXPECT_EQ(config, other);
  platform::ServiceStatus status;
  ASSERT_EQ(service->QueryStatus(status), kErrorSuccess);
  EXPECT_EQ(status.current_state, platform::kServiceStopped);
}

}  // namespace
}  // namespace kivovpn::host
