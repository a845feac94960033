/*
 * Plays both ends of the bootstrap pipe between launcher and client. A child process serves the
 * pipe and reports what it saw through its exit code, while the test itself acts as the launcher:
 * it opens the pipe, writes the request with a process handle and reads the answer. The ready
 * event orders the two, as the pipe may be opened only after the child has tried to create it. One
 * test varies the client's reply, the other has the wrong process serve the pipe.
 */
#include "windows/runner/update/runtime/launcher_bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/common/runtime/bootstrap_request.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::runtime_launcher {
namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
// Far above the two bits below, so a server that could not be created is never mistaken for a
// result: error 5 would come back as 100005, a complete request as 3.
constexpr uint32_t kServerFailed = 100000;

enum class Reply { kAnswer, kOtherBytes, kTooFew, kNone };

// What the serving side saw: whether the request came whole with the broker's handle beside it.
constexpr uint32_t kRequestWhole = 1;
constexpr uint32_t kHandleBeside = 2;

// A private root where root's session folder can be made, as a login makes its parent.
void MakeSessionParent(const platform::TempRoot& root) {
  std::filesystem::create_directories(root.paths().SessionRun(0).parent_path());
}

// Serves the bootstrap pipe named for `named_pid` in this (child) process, as the client would,
// reads what comes and replies; waits for the launcher to let go before it ends.
uint32_t Serve(const platform::SystemPaths& paths, uint32_t named_pid, Reply reply,
               platform::ManualResetEvent& ready, platform::WaitHandle stop = {}) {
  const platform::Clock& clock = platform::SystemClock();
  uint32_t error = 0;
  auto server = platform::PipeServer::Create(
      paths, runtime::PortableBootstrapPipeName(named_pid, kToken),
      platform::PipeSecurity::OnlyUser(0), clock, error, platform::PipeScope::kUser);
  ready.Set();  // also when it failed, so the test does not wait for ever
  if (!server) return kServerFailed + error;
  uint32_t seen = 0;
  // A set stop event or ten seconds without a caller end the wait, and the result is then 0,
  // meaning nothing was received.
  if (server->Connect(stop, {}, clock.NowMs() + 10000) != 0) return seen;
  std::array<uint8_t, runtime::kBootstrapRequestSize> request{};
  std::vector<platform::UniqueHandle> handles;
  if (server->ReadWithHandles(request, {}, clock.NowMs() + 10000, handles) == 0) {
    seen |= kRequestWhole;
    // Exactly one handle must come along; none or several leave the bit clear.
    if (handles.size() == 1) seen |= kHandleBeside;
  }
  const std::array<uint8_t, 4> other = {'K', 'I', 'V', 'X'};
  switch (reply) {
    case Reply::kAnswer:
      server->Write(runtime::BootstrapAnswer(), {}, clock.NowMs() + 10000);
      break;
    case Reply::kOtherBytes:
      server->Write(other, {}, clock.NowMs() + 10000);
      break;
    case Reply::kTooFew:
      // Two of the four bytes go out and the child then ends, so the launcher meets a closed pipe
      // in the middle of its read.
      server->Write(std::span(other).first(2), {}, clock.NowMs() + 10000);
      return seen;
    case Reply::kNone:
      return seen;  // the client ends without a word
  }
  std::array<uint8_t, 1> rest{};
  // Keeps the process and its pipe end alive while the launcher reads the reply.
  server->Read(rest, {}, clock.NowMs() + 10000);  // until the launcher closes its end
  return seen;
}

TEST(LauncherBootstrap, HandsTheBrokerOverOnlyForTheClientsAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    uint32_t code;
  };
  const Case cases[] = {
      {"the answer", Reply::kAnswer, platform::kErrorSuccess},
      {"other bytes", Reply::kOtherBytes, platform::kErrorCancelled},
      {"too few bytes", Reply::kTooFew, platform::kErrorCancelled},
      {"the client ends", Reply::kNone, platform::kErrorCancelled},
  };
  for (const Case& c : cases) {
    platform::TempRoot root;
    MakeSessionParent(root);
    auto ready = platform::ManualResetEvent::Create();
    const platform::SystemPaths paths = root.paths();
    // CurrentProcessId() runs inside the child, so the pipe is named for the very process that
    // serves it, which is what OpenBootstrapPipe is to find.
    auto client = platform::TestChild::Start(
        [&]() -> uint32_t { return Serve(paths, platform::CurrentProcessId(), c.reply, *ready); });
    ASSERT_TRUE(client);
    ready->Wait(platform::kInfinite);
    uint32_t error = 0;
    const auto held = platform::ProcessRef::Open(client->Pid(), error);
    ASSERT_TRUE(held) << c.name;

    std::unique_ptr<platform::PipeConnection> pipe;
    ASSERT_EQ(OpenBootstrapPipe(paths, *held, kToken, platform::SystemClock(), pipe), 0u) << c.name;
    // The test process stands in for the broker, so the pid in the request and the handle passed
    // beside it mean the same process.
    const platform::UniqueHandle broker = platform::OpenOwnProcessHandle(error);
    runtime::BootstrapRequest request{.magic = runtime::kBootstrapMagic,
                                      .version = runtime::kBootstrapVersion,
                                      .error = 0,
                                      .broker_pid = platform::CurrentProcessId(),
                                      .broker_handle = runtime::kBrokerHandlePassed};
    EXPECT_EQ(WriteBootstrapRequest(*pipe, request, broker.Get(), *held, platform::SystemClock()),
              0u)
        << c.name;
    EXPECT_EQ(ReadBootstrapAnswer(*pipe, *held, platform::SystemClock()), c.code) << c.name;
    // Must come before Join: in the first two cases the child sits in its last read until this end
    // closes or ten seconds pass.
    pipe.reset();
    // The request arrives whole, with its handle, in all four cases; only the launcher's verdict
    // on the reply differs.
    EXPECT_EQ(client->Join(), kRequestWhole | kHandleBeside) << c.name;
  }
}

TEST(LauncherBootstrap, APipeServedByAnotherProcessIsRefusedWithNothingWritten) {
  platform::TempRoot root;
  MakeSessionParent(root);
  const platform::SystemPaths paths = root.paths();
  // This client never serves anything; it only has to stay alive so that its pid remains valid and
  // can be opened.
  auto client = platform::TestChild::Start([]() -> uint32_t {
    for (;;) ::pause();
  });
  ASSERT_TRUE(client);
  const uint32_t client_pid = client->Pid();
  auto ready = platform::ManualResetEvent::Create();
  auto stop = platform::ManualResetEvent::Create();
  auto squatter = platform::TestChild::Start([&]() -> uint32_t {
    // The pipe carries the client's pid in its name but is served by the squatter, which would
    // even give the right answer.
    return Serve(paths, client_pid, Reply::kAnswer, *ready, stop->Handle());
  });
  ASSERT_TRUE(squatter);
  ready->Wait(platform::kInfinite);
  uint32_t error = 0;
  const auto held = platform::ProcessRef::Open(client_pid, error);
  ASSERT_TRUE(held);
  std::unique_ptr<platform::PipeConnection> pipe;
  EXPECT_EQ(OpenBootstrapPipe(paths, *held, kToken, platform::SystemClock(), pipe),
            platform::kErrorAccessDenied);
  EXPECT_FALSE(pipe);
  // Frees the squatter if it is still waiting in Connect, so that Join need not sit out the ten
  // seconds.
  stop->Set();
  // Zero also proves that the pipe was really created, since a failed server would have returned
  // 100000 or more.
  EXPECT_EQ(squatter->Join(), 0u);  // it saw no request
}

}  // namespace
}  // namespace kivovpn::runtime_launcher
