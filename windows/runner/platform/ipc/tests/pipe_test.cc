#include "windows/runner/platform/ipc/pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = R"(\\.\pipe\kivovpn-test)";
constexpr uint32_t kNobody = 65534;

std::unique_ptr<PipeServer> Serve(const SystemPaths& paths, const Clock& clock = SystemClock(),
                                  const PipeSecurity& security = PipeSecurity::AnyLocalUser(),
                                  std::string_view name = kName) {
  uint32_t error = kErrorGenFailure;
  auto server = PipeServer::Create(paths, name, security, clock, error);
  EXPECT_TRUE(server) << error;
  return server;
}

// The client's connection, or the code it was refused with.
struct Opened {
  std::unique_ptr<PipeConnection> connection;
  uint32_t error = kErrorGenFailure;
};
Opened Open(const SystemPaths& paths, const Clock& clock = SystemClock(),
            std::string_view name = kName) {
  Opened opened;
  opened.connection = PipeClient::Open(paths, name, 0, clock, opened.error);
  return opened;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A server in a child process that dies holding the name, as a crash or a kill leaves it; the
// child's code of creating it.
std::optional<uint32_t> LeaveTheNameOfADeadServer(const SystemPaths& paths) {
  auto child = TestChild::Start([&] {
    uint32_t error = kErrorGenFailure;
    auto server =
        PipeServer::Create(paths, kName, PipeSecurity::AnyLocalUser(), SystemClock(), error);
    server.release();  // never closed: the process ends with it
    return error;
  });
  return child ? child->Join() : std::nullopt;
}

TEST(PipeNames, MalformedNamesAreRefusedOnBothSides) {
  const TempRoot root;
  const std::string too_long = R"(\\.\pipe\)" + std::string(251, 'n');
  const std::string with_null = std::string(R"(\\.\pipe\a)") + '\0' + "b";
  const std::string_view kBad[] = {"",
                                   R"(\\.\pipe\)",
                                   "kivovpn-test",
                                   R"(\\.\PIPE\kivovpn-test)",
                                   R"(\\.\pipe\.)",
                                   R"(\\.\pipe\..)",
                                   R"(\\.\pipe\a/b)",
                                   with_null,
                                   too_long,
                                   R"(\\.\pipe\other.lock)",  // the folder's own kinds of file
                                   R"(\\.\pipe\other.bind)"};
  for (const std::string_view name : kBad) {
    uint32_t error = kErrorSuccess;
    EXPECT_FALSE(
        PipeServer::Create(root.paths(), name, PipeSecurity::AnyLocalUser(), SystemClock(), error));
    EXPECT_EQ(error, kErrorInvalidName) << name;
    EXPECT_EQ(Open(root.paths(), SystemClock(), name).error, kErrorInvalidName) << name;
  }
}

// One client at a time; a client may connect before the server waits for it, like a pipe
// instance that is listening.
TEST(PipeServer, ServesOneClientAtATime) {
  const TempRoot root;
  auto server = Serve(root.paths());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Peer(), nullptr);

  Opened first = Open(root.paths());
  ASSERT_EQ(first.error, kErrorSuccess);
  EXPECT_EQ(Open(root.paths()).error, kErrorPipeBusy);  // the first one waits to be taken
  ASSERT_EQ(server->Connect(), kErrorSuccess);
  EXPECT_EQ(server->Connect(), kErrorSuccess);          // already connected
  EXPECT_EQ(Open(root.paths()).error, kErrorPipeBusy);  // the first one is served

  const PipePeer* peer = server->Peer();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->pid, CurrentProcessId());
  EXPECT_EQ(peer->uid, 0u);
  ASSERT_TRUE(peer->process);
  EXPECT_EQ(peer->process->Identity().pid, CurrentProcessId());

  const auto ping = Bytes("ping");
  std::array<uint8_t, 4> got{};
  ASSERT_EQ(first.connection->Write(ping, {}, 0), kErrorSuccess);
  ASSERT_EQ(server->Read(got, {}, 0), kErrorSuccess);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), ping.begin()));

  server->Disconnect();
  EXPECT_EQ(server->Peer(), nullptr);
  EXPECT_EQ(server->Read(got, {}, 0), kErrorPipeNotConnected);
  EXPECT_EQ(first.connection->Read(got, {}, 0), kErrorBrokenPipe);

  // A server already waiting gets the next client.
  uint32_t connected = kErrorGenFailure;
  std::thread waiter([&] { connected = server->Connect(); });
  Opened second = Open(root.paths());
  waiter.join();
  EXPECT_EQ(second.error, kErrorSuccess);
  EXPECT_EQ(connected, kErrorSuccess);
  ASSERT_EQ(second.connection->Write(ping, {}, 0), kErrorSuccess);
  ASSERT_EQ(server->Read(got, {}, 0), kErrorSuccess);
}

// A client that opens the pipe while the one before is being finished waits, connected, for the
// next Connect; the one after it still finds the pipe busy.
TEST(PipeServer, TheNextClientWaitsOnceTheServedOneIsBeingFinished) {
  const TempRoot root;
  auto server = Serve(root.paths());
  ASSERT_TRUE(server);
  Opened first = Open(root.paths());
  ASSERT_EQ(first.error, kErrorSuccess);
  ASSERT_EQ(server->Connect(), kErrorSuccess);
  server->AdmitNext();
  Opened second = Open(root.paths());
  ASSERT_EQ(second.error, kErrorSuccess);
  EXPECT_EQ(Open(root.paths()).error, kErrorPipeBusy);

  // The first is still the one served until it is let go.
  const auto ping = Bytes("ping");
  std::array<uint8_t, 4> got{};
  ASSERT_EQ(first.connection->Write(ping, {}, 0), kErrorSuccess);
  ASSERT_EQ(server->Read(got, {}, 0), kErrorSuccess);
  server->Disconnect();
  EXPECT_EQ(first.connection->Read(got, {}, 0), kErrorBrokenPipe);

  ASSERT_EQ(server->Connect(), kErrorSuccess);
  EXPECT_EQ(Open(root.paths()).error, kErrorPipeBusy);
  ASSERT_EQ(second.connection->Write(ping, {}, 0), kErrorSuccess);
  ASSERT_EQ(server->Read(got, {}, 0), kErrorSuccess);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), ping.begin()));
}

// The pipe is free again by the time a client sees the server's disconnect.
TEST(PipeServer, ClientThatSawTheDisconnectCanOpenAgainAtOnce) {
  const TempRoot root;
  auto server = Serve(root.paths());
  ASSERT_TRUE(server);
  constexpr int kRounds = 1000;
  std::thread serving([&] {
    for (int i = 0; i < kRounds && server->Connect() == kErrorSuccess; ++i) server->Disconnect();
  });
  for (int i = 0; i < kRounds; ++i) {
    Opened client = Open(root.paths());
    ASSERT_EQ(client.error, kErrorSuccess) << "round " << i;
    std::array<uint8_t, 1> end{};
    ASSERT_EQ(client.connection->Read(end, {}, 0), kErrorBrokenPipe);
  }
  serving.join();
}

TEST(PipeServer, ClientThatLeftBeforeBeingTakenIsSkipped) {
  const TempRoot root;
  auto server = Serve(root.paths());
  ASSERT_TRUE(server);
  Open(root.paths());  // connects and closes at once
  Opened live;
  std::thread later([&] {
    // Keeps trying until the departed client's place is free again.
    do {
      live = Open(root.paths());
    } while (live.error == kErrorPipeBusy);
  });
  EXPECT_EQ(server->Connect(), kErrorSuccess);
  later.join();
  ASSERT_EQ(live.error, kErrorSuccess);
  const auto byte = Bytes("x");
  std::array<uint8_t, 1> got{};
  ASSERT_EQ(live.connection->Write(byte, {}, 0), kErrorSuccess);
  EXPECT_EQ(server->Read(got, {}, 0), kErrorSuccess);
}

TEST(PipeServer, NameBelongsToOneLiveServer) {
  const TempRoot root;
  EXPECT_EQ(Open(root.paths()).error, kErrorFileNotFound);  // no folder yet
  auto server = Serve(root.paths());
  ASSERT_TRUE(server);

  uint32_t error = kErrorSuccess;
  EXPECT_FALSE(
      PipeServer::Create(root.paths(), kName, PipeSecurity::AnyLocalUser(), SystemClock(), error));
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_TRUE(
      Serve(root.paths(), SystemClock(), PipeSecurity::AnyLocalUser(), R"(\\.\pipe\another)"));

  server.reset();
  EXPECT_FALSE(fs::exists(root.paths().PipeFolder() / "kivovpn-test"));
  EXPECT_FALSE(fs::exists(root.paths().PipeFolder() / "kivovpn-test.lock"));
  EXPECT_EQ(Open(root.paths()).error, kErrorFileNotFound);
  EXPECT_TRUE(Serve(root.paths()));
}

TEST(PipeServer, ReplacesTheSocketOfAServerThatDied) {
  const TempRoot root;
  ASSERT_EQ(LeaveTheNameOfADeadServer(root.paths()), kErrorSuccess);
  ASSERT_TRUE(fs::is_socket(root.paths().PipeFolder() / "kivovpn-test"));

  EXPECT_EQ(Open(root.paths()).error, kErrorFileNotFound);
  auto server = Serve(root.paths());
  ASSERT_TRUE(server);
  Opened client = Open(root.paths());
  EXPECT_EQ(client.error, kErrorSuccess);
  EXPECT_EQ(server->Connect(), kErrorSuccess);
}

// What a killed server left of its name goes once it is known to be gone, never before.
TEST(PipeServer, WhatADeadServerLeftIsRemovedAndALiveOneKeepsItsName) {
  const TempRoot root;
  EXPECT_EQ(RemoveAbandonedPipe(root.paths(), kName), kErrorSuccess);  // no folder, nothing left
  EXPECT_EQ(RemoveAbandonedPipe(root.paths(), "kivovpn-test"), kErrorInvalidName);
  ASSERT_EQ(LeaveTheNameOfADeadServer(root.paths()), kErrorSuccess);
  const fs::path folder = root.paths().PipeFolder();
  ASSERT_TRUE(fs::is_socket(folder / "kivovpn-test"));
  ASSERT_TRUE(fs::exists(folder / "kivovpn-test.lock"));
  EXPECT_EQ(RemoveAbandonedPipe(root.paths(), kName), kErrorSuccess);
  EXPECT_TRUE(fs::is_empty(folder));

  auto server = Serve(root.paths());
  ASSERT_TRUE(server);
  EXPECT_EQ(RemoveAbandonedPipe(root.paths(), kName), kErrorPipeBusy);
  Opened client = Open(root.paths());
  EXPECT_EQ(client.error, kErrorSuccess);
  EXPECT_EQ(server->Connect(), kErrorSuccess);
}

TEST(PipeServer, ConnectEndsWithTheCodeOfItsAbortHandles) {
  const TempRoot root;
  auto server = Serve(root.paths());
  ASSERT_TRUE(server);
  auto set = ManualResetEvent::Create(true);
  auto unset = ManualResetEvent::Create();
  struct Case {
    WaitHandle first, second;
    uint32_t expected;
  };
  const Case kCases[] = {
      {set->Handle(), {}, kErrorOperationAborted},
      {{}, set->Handle(), kErrorOperationAborted},
      {set->Handle(), unset->Handle(), kErrorCancelled},
      {unset->Handle(), set->Handle(), kErrorCancelled},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(server->Connect(c.first, c.second), c.expected)
        << c.first.IsValid() << c.second.IsValid();
    EXPECT_EQ(server->Peer(), nullptr);
  }

  // A client that is already there is taken whatever the abort handles say.
  Opened client = Open(root.paths());
  ASSERT_EQ(client.error, kErrorSuccess);
  EXPECT_EQ(server->Connect(set->Handle()), kErrorSuccess);
}

TEST(PipeServer, ConnectEndsAtItsDeadline) {
  const TempRoot root;
  auto server = Serve(root.paths());
  ASSERT_TRUE(server);
  auto unset = ManualResetEvent::Create();
  EXPECT_EQ(server->Connect(unset->Handle(), {}, SystemClock().NowMs() + 20), kErrorTimeout);
  EXPECT_EQ(server->Connect({}, {}, SystemClock().NowMs() - 1), kErrorTimeout);
  Opened client = Open(root.paths());
  ASSERT_EQ(client.error, kErrorSuccess);
  EXPECT_EQ(server->Connect({}, {}, SystemClock().NowMs() + 20000), kErrorSuccess);
}

// Both ends run the same transfer; the server's end stands for both.
class PipeTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = Serve(root_.paths(), clock_);
    ASSERT_TRUE(server_);
    Opened opened = Open(root_.paths(), clock_);
    ASSERT_EQ(opened.error, kErrorSuccess);
    client_ = std::move(opened.connection);
    ASSERT_EQ(server_->Connect(), kErrorSuccess);
  }

  const TempRoot root_;
  FakeClock clock_;
  std::unique_ptr<PipeServer> server_;
  std::unique_ptr<PipeConnection> client_;
};

TEST_F(PipeTransferTest, AbortAndDeadlineOutcomes) {
  auto set = ManualResetEvent::Create(true);
  auto unset = ManualResetEvent::Create();
  const uint64_t now = clock_.NowMs();
  struct Case {
    const char* what;
    bool write;
    WaitHandle abort;
    uint64_t deadline;
    uint32_t expected;
  };
  const Case kCases[] = {
      {"abort with nothing to read", false, set->Handle(), 0, kErrorOperationAborted},
      {"abort, writing what goes at once", true, set->Handle(), now + 1000, kErrorSuccess},
      {"deadline passed", false, unset->Handle(), now - 1, kErrorTimeout},
      {"deadline passed, writing", true, {}, now, kErrorTimeout},
      {"deadline passed and aborted", false, set->Handle(), now - 1, kErrorOperationAborted},
      {"deadline passes while waiting", false, unset->Handle(), now + 20, kErrorTimeout},
  };
  std::array<uint8_t, 8> buffer{};
  for (const Case& c : kCases) {
    const uint32_t result = c.write ? server_->Write(buffer, c.abort, c.deadline)
                                    : server_->Read(buffer, c.abort, c.deadline);
    EXPECT_EQ(result, c.expected) << c.what;
  }
  // Only the write that could go at once went.
  EXPECT_EQ(client_->Read(buffer, {}, now + 20), kErrorSuccess);
  EXPECT_EQ(client_->Read(std::span(buffer).first(1), {}, now + 20), kErrorTimeout);

  // A write that has to wait for room waits no longer than the abort.
  const std::vector<uint8_t> more_than_fits(16u << 20);
  EXPECT_EQ(server_->Write(more_than_fits, unset->Handle(), now + 20), kErrorTimeout);
  EXPECT_EQ(server_->Write(buffer, set->Handle(), now + 1000), kErrorOperationAborted);
}

// A process handle passed beside bytes that come in pieces arrives once, still bound to its
// process; a handle of anything else is no process handle.
TEST_F(PipeTransferTest, HandlesPassedBesideTheBytesArriveWithThem) {
  auto release = ManualResetEvent::Create();
  auto child = TestChild::Start([&] { return release->Wait(kInfinite) ? 0u : 1u; });
  ASSERT_TRUE(child);
  uint32_t error = kErrorGenFailure;
  auto process = ProcessRef::Open(child->Pid(), error);
  ASSERT_TRUE(process) << error;

  const std::vector<uint8_t> sent = Bytes("request");
  const uint64_t deadline = clock_.NowMs() + 1000;
  ASSERT_EQ(client_->WriteWithHandle(std::span(sent).first(1), process->Handle().handle, {},
                                     deadline),
            kErrorSuccess);
  ASSERT_EQ(client_->Write(std::span(sent).subspan(1), {}, deadline), kErrorSuccess);
  std::vector<uint8_t> received(sent.size());
  std::vector<UniqueHandle> handles;
  ASSERT_EQ(server_->ReadWithHandles(received, {}, deadline, handles), kErrorSuccess);
  EXPECT_EQ(received, sent);
  ASSERT_EQ(handles.size(), 1u);
  auto passed = ProcessRef::FromHandle(std::move(handles.front()), error);
  ASSERT_TRUE(passed) << error;
  EXPECT_EQ(passed->Identity(), process->Identity());
  release->Set();
  EXPECT_TRUE(passed->Wait(kInfinite));

  auto event = ManualResetEvent::Create();
  ASSERT_EQ(client_->WriteWithHandle(std::span(sent).first(1), event->Handle().handle, {},
                                     deadline),
            kErrorSuccess);
  handles.clear();
  ASSERT_EQ(server_->ReadWithHandles(std::span(received).first(1), {}, deadline, handles),
            kErrorSuccess);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_FALSE(ProcessRef::FromHandle(std::move(handles.front()), error));
  EXPECT_EQ(error, kErrorInvalidHandle);

  // Both ends were made by this process.
  EXPECT_EQ(client_->PeerProcessId(), CurrentProcessId());
}

TEST_F(PipeTransferTest, AbortEndsAWaitingTransfer) {
  auto abort = ManualResetEvent::Create();
  std::array<uint8_t, 8> buffer{};
  uint32_t result = kErrorGenFailure;
  std::thread reader([&] { result = server_->Read(buffer, abort->Handle(), 0); });
  abort->Set();
  reader.join();
  EXPECT_EQ(result, kErrorOperationAborted);
}

TEST_F(PipeTransferTest, PeerClosingIsABrokenPipe) {
  const auto three = Bytes("abc");
  ASSERT_EQ(client_->Write(three, {}, 0), kErrorSuccess);
  client_.reset();
  std::array<uint8_t, 4> more_than_sent{};
  EXPECT_EQ(server_->Read(more_than_sent, {}, 0), kErrorBrokenPipe);
  EXPECT_EQ(server_->Write(three, {}, 0), kErrorBrokenPipe);  // and no signal ends the process
}

TEST_F(PipeTransferTest, LargeTransfersMoveWhole) {
  std::vector<uint8_t> sent(4 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> received(sent.size());
  uint32_t written = kErrorGenFailure;
  std::thread writer([&] { written = client_->Write(sent, {}, 0); });
  EXPECT_EQ(server_->Read(received, {}, 0), kErrorSuccess);
  writer.join();
  EXPECT_EQ(written, kErrorSuccess);
  EXPECT_EQ(received, sent);
}

// The socket's path is longer than a socket address can hold.
TEST(PipeServer, WorksWhenThePathExceedsASocketAddress) {
  const TempRoot root;
  const SystemPaths deep(root.path() / std::string(120, 'd'));
  const std::string name = R"(\\.\pipe\)" + std::string(240, 'p');
  auto server = Serve(deep, SystemClock(), PipeSecurity::AnyLocalUser(), name);
  ASSERT_TRUE(server);
  Opened client = Open(deep, SystemClock(), name);
  ASSERT_EQ(client.error, kErrorSuccess);
  ASSERT_EQ(server->Connect(), kErrorSuccess);
  const auto byte = Bytes("x");
  std::array<uint8_t, 1> got{};
  ASSERT_EQ(server->Write(byte, {}, 0), kErrorSuccess);
  EXPECT_EQ(client.connection->Read(got, {}, 0), kErrorSuccess);
}

TEST(PipeFolder, UntrustedFolderIsRefusedOnBothSides) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& folder);
  };
  const Case kCases[] = {
      {"group-writable",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0775));
       }},
      {"writable by others",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0757));
       }},
      {"a symlink to a good folder",
       [](const fs::path& folder) {
         fs::create_directory(folder.parent_path() / "elsewhere");
         fs::permissions(folder.parent_path() / "elsewhere", fs::perms(0755));
         fs::create_directory_symlink("elsewhere", folder);
       }},
  };
  for (const Case& c : kCases) {
    const TempRoot root;
    const fs::path folder = root.paths().PipeFolder();
    fs::create_directories(folder.parent_path());
    c.make(folder);
    uint32_t error = kErrorSuccess;
    EXPECT_FALSE(PipeServer::Create(root.paths(), kName, PipeSecurity::AnyLocalUser(),
                                    SystemClock(), error));
    EXPECT_EQ(error, kErrorAccessDenied) << c.what;
    EXPECT_EQ(Open(root.paths()).error, kErrorAccessDenied) << c.what;
  }
}

// A client of another account, in a process of its own. The login users are read from the
// machine root's login configuration, when the case gives one.
TEST(PipeSecurity, OnlyTheAdmittedAccountsGetIn) {
  constexpr uint32_t kSystemAccount = 999;
  constexpr uint32_t kFirstUser = 1000;
  constexpr uint64_t kChildReadMs = 20000;
  struct Case {
    PipeSecurity security;
    std::optional<uint32_t> uid;  // the client's account; empty: root
    const char* login_defs;       // null: none
    uint32_t expected;
    fs::perms mode;
  };
  const PipeSecurity login_users = PipeSecurity::LoginUsers();
  const Case kCases[] = {
      {PipeSecurity::AnyLocalUser(), kNobody, nullptr, kErrorSuccess, fs::perms(0666)},
      {PipeSecurity::OnlyUser(kNobody), kNobody, nullptr, kErrorSuccess, fs::perms(0600)},
      {PipeSecurity::OnlyUser(kNobody - 1), kNobody, nullptr, kErrorAccessDenied, fs::perms(0600)},
      {login_users, std::nullopt, nullptr, kErrorSuccess, fs::perms(0666)},
      {login_users, kFirstUser, nullptr, kErrorSuccess, fs::perms(0666)},
      {login_users, kSystemAccount, nullptr, kErrorAccessDenied, fs::perms(0666)},
      {login_users, kNobody, nullptr, kErrorAccessDenied, fs::perms(0666)},
      {login_users, kSystemAccount, "UID_MIN 500\n", kErrorSuccess, fs::perms(0666)},
      {login_users, kFirstUser, "UID_MIN 500\nUID_MAX 900\n", kErrorAccessDenied, fs::perms(0666)},
  };
  for (const Case& c : kCases) {
    const std::string what =
        std::to_string(c.uid.value_or(0)) + " " + (c.login_defs ? c.login_defs : "");
    const TempRoot root;
    fs::permissions(root.path(), fs::perms(0755));  // let the other account reach the folder
    if (c.login_defs != nullptr) {
      fs::create_directories(root.paths().LoginDefinitions().parent_path());
      std::ofstream(root.paths().LoginDefinitions()) << c.login_defs;
    }
    auto server = Serve(root.paths(), SystemClock(), c.security);
    ASSERT_TRUE(server);
    EXPECT_EQ(fs::status(root.paths().PipeFolder()).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(root.paths().PipeFolder() / "kivovpn-test").permissions(), c.mode);

    auto child = TestChild::Start(
        [&] {
          Opened opened = Open(root.paths());
          if (opened.error != kErrorSuccess) return opened.error;
          // Stays until the server has looked; a client let in by mistake fails instead of waiting.
          std::array<uint8_t, 1> done{};
          return opened.connection->Read(done, {}, SystemClock().NowMs() + kChildReadMs);
        },
        c.uid);
    ASSERT_TRUE(child);
    if (c.expected == kErrorSuccess) {
      uint32_t error = kErrorSuccess;
      auto process = ProcessRef::Open(child->Pid(), error);
      ASSERT_TRUE(process) << error;
      // The child's end aborts the wait, so a child that failed cannot hang the test.
      ASSERT_EQ(server->Connect(process->Handle()), kErrorSuccess) << what;
      const PipePeer* peer = server->Peer();
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(peer->pid, child->Pid());
      EXPECT_EQ(peer->uid, c.uid.value_or(0));
      EXPECT_EQ(peer->gid, c.uid.value_or(0));
      ASSERT_TRUE(peer->process);
      EXPECT_EQ(peer->process->Identity(), process->Identity());
      const auto done = Bytes("!");
      EXPECT_EQ(server->Write(done, {}, 0), kErrorSuccess);
    }
    EXPECT_EQ(child->Join(), c.expected) << what;
    // A refused client never reaches the server's caller, nor keeps the pipe busy.
    server->Disconnect();
    const Opened next = Open(root.paths());
    ASSERT_EQ(next.error, kErrorSuccess) << what;
    ASSERT_EQ(server->Connect(), kErrorSuccess);
    EXPECT_EQ(server->Peer()->pid, CurrentProcessId()) << what;
  }
}

// The runtime folder of `uid` as the login manager makes it: the account's own, 0700, below
// folders every account may pass through.
void MakeRuntimeFolder(const TempRoot& root, uint32_t uid) {
  fs::permissions(root.path(), fs::perms(0755));
  const fs::path folder = root.paths().SessionRun(uid);
  fs::create_directories(folder);
  fs::permissions(folder.parent_path(), fs::perms(0755));
  fs::permissions(folder.parent_path().parent_path(), fs::perms(0755));
  ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
  fs::permissions(folder, fs::perms(0700));
}

// Serves kName as a user pipe in a child of `uid` until the child is killed: it takes one client
// and writes it one byte.
std::unique_ptr<TestChild> ServeUserPipeAs(const TempRoot& root, uint32_t uid) {
  return TestChild::Start(
      [&root] {
        uint32_t error = kErrorGenFailure;
        auto server = PipeServer::Create(root.paths(), kName, PipeSecurity::AnyLocalUser(),
                                         SystemClock(), error, PipeScope::kUser);
        if (!server) return error;
        if ((error = server->Connect()) != kErrorSuccess) return error;
        const auto done = Bytes("u");
        if ((error = server->Write(done, {}, 0)) != kErrorSuccess) return error;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      uid);
}

bool AppearsWithin(const fs::path& path, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Root opens the user pipe of `uid`, reads the server's byte and gives the server's pid.
uint32_t OpenUserPipeOf(const TempRoot& root, uint32_t uid, uint32_t& server_pid) {
  uint32_t error = kErrorGenFailure;
  auto pipe = PipeClient::OpenUserPipe(root.paths(), kName, uid, 0, SystemClock(), error);
  if (!pipe) return error;
  server_pid = pipe->PeerProcessId();
  std::array<uint8_t, 1> byte{};
  error = pipe->Read(byte, {}, SystemClock().NowMs() + 20000);
  return error != kErrorSuccess || byte[0] == 'u' ? error : kErrorInvalidData;
}

TEST(UserPipes, ServedInTheAccountsRuntimeFolderBesideTheMachinesPipeOfTheSameName) {
  const TempRoot root;
  // Without a runtime folder of its own (and no right to make one) an account serves nothing.
  fs::permissions(root.path(), fs::perms(0755));
  fs::create_directories(root.paths().SessionRun(kNobody).parent_path());
  fs::permissions(root.paths().SessionRun(kNobody).parent_path(), fs::perms(0755));
  fs::permissions(root.paths().SessionRun(kNobody).parent_path().parent_path(), fs::perms(0755));
  ASSERT_EQ(TestChild::Start(
                [&root] {
                  uint32_t error = kErrorSuccess;
                  auto server =
                      PipeServer::Create(root.paths(), kName, PipeSecurity::AnyLocalUser(),
                                         SystemClock(), error, PipeScope::kUser);
                  return server ? kErrorSuccess : error;
                },
                kNobody)
                ->Join(),
            kErrorAccessDenied);
  // Nothing is shared between the accounts for it.
  EXPECT_FALSE(fs::exists(root.paths().Run()));
  MakeRuntimeFolder(root, kNobody);

  // The account's server is forked before the machine's server starts its accept thread: a fork
  // while another thread holds the allocator's lock leaves the child waiting on it for good.
  auto user_server = ServeUserPipeAs(root, kNobody);
  ASSERT_TRUE(user_server);
  auto machine_server = Serve(root.paths());
  ASSERT_TRUE(machine_server);
  ASSERT_TRUE(
      AppearsWithin(root.paths().SessionRun(kNobody) / "kivovpn-test", std::chrono::seconds(20)));

  // Another account's runtime folder has no such pipe.
  uint32_t server_pid = 0;
  EXPECT_EQ(OpenUserPipeOf(root, kNobody - 1, server_pid), kErrorFileNotFound);
  ASSERT_EQ(OpenUserPipeOf(root, kNobody, server_pid), kErrorSuccess);
  EXPECT_EQ(server_pid, user_server->Pid());

  const Opened machine_pipe = Open(root.paths());
  ASSERT_EQ(machine_pipe.error, kErrorSuccess);
  EXPECT_EQ(machine_pipe.connection->PeerProcessId(), CurrentProcessId());
  EXPECT_EQ(machine_server->Connect(), kErrorSuccess);
}

// Another account can neither list the server's folder, take the live name, nor remove it: what
// it serves or removes is in its own folder, and the name's server still serves afterwards.
TEST(UserPipes, ANameStaysItsServersAccounts) {
  constexpr uint32_t kOtherUser = kNobody - 1;
  const TempRoot root;
  MakeRuntimeFolder(root, kNobody);
  MakeRuntimeFolder(root, kOtherUser);
  auto user_server = ServeUserPipeAs(root, kNobody);
  ASSERT_TRUE(user_server);
  const fs::path socket = root.paths().SessionRun(kNobody) / "kivovpn-test";
  ASSERT_TRUE(AppearsWithin(socket, std::chrono::seconds(20)));

  struct Attempt {
    const char* what;
    uint32_t (*run)(const TempRoot& root);
    uint32_t expected;
  };
  const Attempt kAttempts[] = {
      {"listing the folder",
       [](const TempRoot& root) {
         std::error_code failed;
         fs::directory_iterator listing(root.paths().SessionRun(kNobody), failed);
         return failed ? kErrorAccessDenied : kErrorSuccess;
       },
       kErrorAccessDenied},
      {"removing it as abandoned",
       [](const TempRoot& root) {
         return RemoveAbandonedPipe(root.paths(), kName, PipeScope::kUser);
       },
       kErrorSuccess},
      {"unlinking the socket",
       [](const TempRoot& root) {
         std::error_code failed;
         fs::remove(root.paths().SessionRun(kNobody) / "kivovpn-test", failed);
         return failed ? kErrorAccessDenied : kErrorSuccess;
       },
       kErrorAccessDenied},
      {"serving the name",
       [](const TempRoot& root) {
         uint32_t error = kErrorSuccess;
         auto server = PipeServer::Create(root.paths(), kName, PipeSecurity::AnyLocalUser(),
                                          SystemClock(), error, PipeScope::kUser);
         return server ? kErrorSuccess : error;
       },
       kErrorSuccess},
  };
  for (const Attempt& attempt : kAttempts) {
    auto other = TestChild::Start([&] { return attempt.run(root); }, kOtherUser);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Join(), attempt.expected) << attempt.what;
    EXPECT_TRUE(fs::is_socket(socket)) << attempt.what;
  }
  uint32_t server_pid = 0;
  ASSERT_EQ(OpenUserPipeOf(root, kNobody, server_pid), kErrorSuccess);
  EXPECT_EQ(server_pid, user_server->Pid());
}

// Root connects where an account chose the sockets: a folder that is not that account's alone is
// refused before anything connects, and no server makes a new pipe in it either.
TEST(UserPipes, AFolderNotTheServersAloneIsRefusedBeforeConnecting) {
  constexpr uint32_t kOwner = 0;
  struct Case {
    const char* what;
    void (*change)(const fs::path& folder);
  };
  const Case kCases[] = {
      {"another owner",
       [](const fs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0); }},
      {"group-writable", [](const fs::path& folder) { fs::permissions(folder, fs::perms(0770)); }},
      {"writable by others",
       [](const fs::path& folder) { fs::permissions(folder, fs::perms(0703)); }},
      {"a symlink to the served folder",
       [](const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "elsewhere");
         fs::create_directory_symlink("elsewhere", folder);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const TempRoot root;
    MakeRuntimeFolder(root, kOwner);
    uint32_t error = kErrorGenFailure;
    auto server = PipeServer::Create(root.paths(), kName, PipeSecurity::AnyLocalUser(),
                                     SystemClock(), error, PipeScope::kUser);
    ASSERT_TRUE(server) << error;
    c.change(root.paths().SessionRun(kOwner));

    EXPECT_FALSE(PipeClient::OpenUserPipe(root.paths(), kName, kOwner, 0, SystemClock(), error));
    EXPECT_EQ(error, kErrorAccessDenied);
    // No client ever reached the server.
    EXPECT_EQ(server->Connect({}, {}, SystemClock().NowMs()), kErrorTimeout);
    EXPECT_FALSE(PipeServer::Create(root.paths(), R"(\\.\pipe\kivovpn-other)",
                                    PipeSecurity::AnyLocalUser(), SystemClock(), error,
                                    PipeScope::kUser));
    EXPECT_EQ(error, kErrorAccessDenied);
  }
}

}  // namespace
}  // namespace kivovpn::platform
