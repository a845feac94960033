// The preparation after the pipe is open, against a client that serves the pipe in its own
// process: the outcome always reaches the client, and a broker it did not take is ended.
#include "windows/runner/update/runtime/serve_portable_broker.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "windows/runner/common/runtime/bootstrap_request.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/update/runtime/launcher_bootstrap.h"

namespace kivovpn::runtime_launcher {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "fedcba9876543210fedcba9876543210";
constexpr uint32_t kNoRequest = 0xFFFF;

class NativeMachine final : public platform::MachineProbe {
 public:
  bool IsNativeX64() const override { return true; }
};

// Serves the pipe as the client would, never answers, and reports the request's error, or
// kNoRequest; one more than the error when a handle came beside it.
uint32_t ServeWithoutAnswer(const platform::SystemPaths& paths, platform::ManualResetEvent& ready) {
  const platform::Clock& clock = platform::SystemClock();
  uint32_t error = 0;
  auto server = platform::PipeServer::Create(
      paths, runtime::PortableBootstrapPipeName(platform::CurrentProcessId(), kToken),
      platform::PipeSecurity::OnlyUser(0), clock, error, platform::PipeScope::kUser);
  ready.Set();
  if (!server || server->Connect({}, {}, clock.NowMs() + 20000) != 0) return kNoRequest;
  std::array<uint8_t, runtime::kBootstrapRequestSize> bytes{};
  std::vector<platform::UniqueHandle> handles;
  if (server->ReadWithHandles(bytes, {}, clock.NowMs() + 20000, handles) != 0) return kNoRequest;
  const std::optional<runtime::BootstrapRequest> request = runtime::ParseBootstrapRequest(bytes);
  if (!request) return kNoRequest;
  return request->error * 2 + (handles.size() == 1 ? 1 : 0);
}

class ServePortableBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = fixture_.StagePortableFolder();
    portable_ = client_.parent_path();
    fs::create_directories(fixture_.paths().SessionRun(0).parent_path());
  }

  // Runs the preparation for a client that never answers; the client's report of the request.
  uint32_t ServeUnanswered(uint32_t& result) {
    LauncherIdentity identity;
    EXPECT_EQ(CheckLauncherIdentity(fixture_.launcher(), client_, fixture_.paths(), identity), 0u);
    auto ready = platform::ManualResetEvent::Create();
    const platform::SystemPaths paths = fixture_.paths();
    auto client =
        platform::TestChild::Start([&]() -> uint32_t { return ServeWithoutAnswer(paths, *ready); });
    EXPECT_TRUE(client);
    if (!client) return kNoRequest;
    ready->Wait(platform::kInfinite);
    uint32_t error = 0;
    const auto held = platform::ProcessRef::Open(client->Pid(), error);
    std::unique_ptr<platform::PipeConnection> pipe;
    EXPECT_TRUE(held);
    EXPECT_EQ(OpenBootstrapPipe(paths, *held, kToken, platform::SystemClock(), pipe), 0u);
    if (!held || !pipe) return kNoRequest;
    const BrokerServingContext context{paths, platform::SystemClock(), platform::SystemSleeper(),
                                       machine_};
    result = ServePortableBroker(identity, *held, *pipe, context);
    return client->Join().value_or(kNoRequest);
  }

  runtime::test_fixture::RuntimeFolderFixture fixture_;
  fs::path portable_;
  fs::path client_;
  NativeMachine machine_;
};

TEST_F(ServePortableBrokerTest, ABrokerTheClientDoesNotTakeIsEndedAndTheClientLearnsWhy) {
  uint32_t result = 0;
  // Staged and started (no installed service to hand over): the request carries the broker, the
  // client ends without answering, and the launcher gives up with 1223.
  EXPECT_EQ(ServeUnanswered(result), 1u);
  EXPECT_EQ(result, platform::kErrorCancelled);
}

TEST_F(ServePortableBrokerTest, AStagingFailureReachesTheClientWithoutABroker) {
  // A portable file that no longer matches the manifest stops the staging before anything is made.
  runtime::test_fixture::WriteTestFile(portable_ / "licenses/LICENSE-openssl.txt",
                                       std::string_view("Changed licence\n"));
  uint32_t result = 0;
  EXPECT_EQ(ServeUnanswered(result), platform::kErrorInvalidData * 2);
  EXPECT_EQ(result, platform::kErrorInvalidData);
}

}  // namespace
}  // namespace kivovpn::runtime_launcher
