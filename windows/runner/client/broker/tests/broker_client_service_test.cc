// The broker client against the real kivovpn-service, installed by our service manager from a
// signed, root-owned install folder in a private machine root, with the client program beside it
// as kivovpn_windows: a queued call reaches the service and is answered on the delivering thread;
// with no service a status call answers locally and starts nothing, while a call that may start
// installs it through the elevated launcher; an unsigned copy starts a broker of its own and ends
// it at exit; a foreign server of the published pipe name is refused with 5 and never asked
// again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/tests/signed_install_test.h"

namespace kivovpn::client::broker {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;

using BrokerClientServiceTest = host::testing::SignedInstallTest;
using host::testing::Contains;

TEST_F(BrokerClientServiceTest, AQueuedCallReachesTheServiceAndIsAnsweredOnTheDeliveringThread) {
  ASSERT_NE(InstallRunning(), 0u);
  const std::vector<std::string> lines = Client("call installed wireguard isConnected never");
  EXPECT_TRUE(Contains(lines, "reply ok false thread=main")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Contains(lines, "service_pipe_opens=1")) << ::testing::PrintToString(lines);

  const std::vector<std::string> status = Client("status installed");
  EXPECT_TRUE(Contains(status, "status known=1 present=1 unavailable=0 may_be_running=1"))
      << ::testing::PrintToString(status);
}

TEST_F(BrokerClientServiceTest, WithoutAServiceAStatusCallAnswersLocallyAndStartsNothing) {
  const std::vector<std::string> status = Client("status installed");
  EXPECT_TRUE(Contains(status, "status known=1 present=0 unavailable=0 may_be_running=0"))
      << ::testing::PrintToString(status);
  EXPECT_TRUE(Contains(status, "service_pipe_opens=0"));

  const std::vector<std::string> call = Client("call installed wireguard isConnected never");
  EXPECT_TRUE(Contains(call, "reply error broker_unavailable win32=2 thread=main"))
      << ::testing::PrintToString(call);
  for (const std::string& line : call) EXPECT_FALSE(line.starts_with("elevated")) << line;

  // Nothing was registered or started on the way.
  std::unique_ptr<platform::ServiceManager> manager;
  ASSERT_EQ(platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect, manager),
            kErrorSuccess);
  std::unique_ptr<platform::ServiceHandle> service;
  EXPECT_EQ(manager->OpenService(host::kServiceName, platform::kServiceQueryStatus, service),
            platform::kErrorServiceDoesNotExist);

  // A call that may start the broker asks for the elevated installation, here declined.
  const std::vector<std::string> install = Client("call installed openvpn connect allowed");
  EXPECT_TRUE(Contains(install, "elevated kivovpn-service --kivovpn-install-service"))
      << ::testing::PrintToString(install);
  EXPECT_TRUE(Contains(install, "reply error broker_unavailable win32=1223 thread=main"))
      << ::testing::PrintToString(install);
}

TEST_F(BrokerClientServiceTest, ACallThatMayStartInstallsTheServiceThroughTheElevatedLauncher) {
  const std::vector<std::string> lines =
      Client("call installed openvpn isConnected allowed launch");
  EXPECT_TRUE(Contains(lines, "elevated kivovpn-service --kivovpn-install-service"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Contains(lines, "reply ok false thread=main")) << ::testing::PrintToString(lines);
  // The installed service is never recorded as a broker of this client's.
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("started broker")) << line;

  std::unique_ptr<platform::ServiceManager> manager;
  ASSERT_EQ(platform::ServiceManager::Open(root_.paths(), platform::kScManagerConnect, manager),
            kErrorSuccess);
  EXPECT_TRUE(host::testing::OpenRunningService(*manager, platform::kServiceQueryStatus));
}

TEST_F(BrokerClientServiceTest, AnUnsignedCopyStartsItsOwnBrokerAndEndsItAtExit) {
  // Fresh, unsigned copies of both programs.
  for (const auto& [from, to] : {std::pair<fs::path, fs::path>{KIVOVPN_SERVICE_BINARY, service_},
                                 {KIVOVPN_BROKER_TEST_CLIENT, client_}}) {
    ASSERT_TRUE(fs::copy_file(from, to, fs::copy_options::overwrite_existing));
  }
  const std::vector<std::string> lines =
      Client("call installed wireguard isConnected allowed launch");
  const auto started = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("started broker ");
  });
  ASSERT_NE(started, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("elevated kivovpn-service --kivovpn-privileged-broker ");
  })) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Contains(lines, "reply ok false thread=main")) << ::testing::PrintToString(lines);

  // broker.shutdown at the client's exit ended it.
  EXPECT_TRUE(Contains(lines, "broker ended before the client")) << ::testing::PrintToString(lines);
}

TEST_F(BrokerClientServiceTest, AForeignServerOfThePipeNameIsRefusedAndNeverAskedAgain) {
  const uint32_t service_pid = InstallRunning();
  ASSERT_NE(service_pid, 0u);
  // This process serves a pipe under a record that names the service's process.
  broker_pipe::BrokerEndpointRecord record;
  record.process_id = service_pid;
  record.random.fill(0x5a);
  uint32_t error = kErrorSuccess;
  const auto foreign = platform::PipeServer::Create(
      root_.paths(), broker_pipe::FormatBrokerPipeName(record),
      platform::PipeSecurity::AnyLocalUser(), platform::SystemClock(), error);
  ASSERT_TRUE(foreign) << error;
  ASSERT_TRUE(broker_pipe::PublishBrokerEndpoint(root_.paths(), record, error)) << error;
  // It takes every client and lets it go again, so that the pipe is free for the next one.
  const auto stop = platform::ManualResetEvent::Create();
  std::thread serving([&] {
    while (foreign->Connect(stop->Handle()) == kErrorSuccess) foreign->Disconnect();
  });

  for (const char* start : {"never", "allowed"}) {
    const std::vector<std::string> lines =
        Client(std::string("call installed wireguard isConnected ") + start);
    EXPECT_TRUE(Contains(lines, "reply error broker_unavailable win32=5 thread=main"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "service_pipe_opens=1")) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("elevated")) << line;
  }
  stop->Set();
  serving.join();
}

}  // namespace
}  // namespace kivovpn::client::broker
