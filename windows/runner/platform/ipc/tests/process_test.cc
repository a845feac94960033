#include "windows/runner/platform/ipc/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/ipc/anonymous_pipe.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::platform {
namespace {

TEST(ProcessRef, FollowsAChildUntilItEndsAndNeverMistakesItsPid) {
  auto release = ManualResetEvent::Create();
  auto child = TestChild::Start([&] { return release->Wait(kInfinite) ? 0u : 1u; });
  ASSERT_TRUE(child);

  uint32_t error = kErrorGenFailure;
  auto process = ProcessRef::Open(child->Pid(), error);
  ASSERT_TRUE(process) << error;
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_EQ(process->Identity().pid, child->Pid());
  EXPECT_NE(process->Identity().start_time, 0u);
  EXPECT_TRUE(process->IsAlive());
  EXPECT_FALSE(process->Wait(0));
  EXPECT_TRUE(ProcessRef::OpenIfIdentity(process->Identity(), error));

  release->Set();
  EXPECT_TRUE(process->Wait(kInfinite));
  EXPECT_FALSE(process->IsAlive());
  EXPECT_TRUE(IsSignaled(process->Handle()));
  // Ended but not yet reaped: the pid is still its own, and it is not opened as a live process.
  EXPECT_FALSE(ProcessRef::Open(child->Pid(), error));
  EXPECT_EQ(error, kErrorInvalidParameter);

  EXPECT_EQ(child->Join(), 0u);
  // Reaped: whatever gets the pid next is another process.
  EXPECT_FALSE(ProcessRef::OpenIfIdentity(process->Identity(), error));
  EXPECT_EQ(error, kErrorInvalidParameter);
}

TEST(ProcessRef, RefusesPidZeroAndAnotherStartTime) {
  uint32_t error = kErrorSuccess;
  EXPECT_FALSE(ProcessRef::Open(0, error));
  EXPECT_EQ(error, kErrorInvalidParameter);

  auto self = ProcessRef::Open(CurrentProcessId(), error);
  ASSERT_TRUE(self) << error;
  EXPECT_EQ(self->Identity().pid, CurrentProcessId());
  ProcessIdentity later = self->Identity();
  ++later.start_time;
  EXPECT_FALSE(ProcessRef::OpenIfIdentity(later, error));
  EXPECT_EQ(error, kErrorInvalidParameter);
}

// The start time lies after the command name, which a process may choose freely.
TEST(ProcessRef, ReadsTheStartTimePastACommandNameWithParentheses) {
  auto go = ManualResetEvent::Create();
  auto renamed = ManualResetEvent::Create();
  auto release = ManualResetEvent::Create();
  constexpr char kTrickyName[] = "a) 1 (2) 3 4";
  auto child = TestChild::Start([&] {
    go->Wait(kInfinite);
    std::ofstream("/proc/self/comm") << kTrickyName;
    renamed->Set();
    release->Wait(kInfinite);
    return 0u;
  });
  ASSERT_TRUE(child);

  uint32_t error = kErrorSuccess;
  auto before = ProcessRef::Open(child->Pid(), error);
  ASSERT_TRUE(before) << error;
  go->Set();
  renamed->Wait(kInfinite);
  std::ifstream comm("/proc/" + std::to_string(child->Pid()) + "/comm");
  const std::string name((std::istreambuf_iterator<char>(comm)), std::istreambuf_iterator<char>());
  ASSERT_EQ(name, std::string(kTrickyName) + "\n");

  auto after = ProcessRef::Open(child->Pid(), error);
  ASSERT_TRUE(after) << error;
  EXPECT_EQ(after->Identity(), before->Identity());
  release->Set();
  EXPECT_EQ(child->Join(), 0u);
}

// The program and the account as the kernel knows them, and nothing once the process has ended,
// even while its pid still shows its files.
TEST(ProcessRef, ReadsTheProgramAndTheEffectiveAccountWhileTheProcessLives) {
  constexpr uint32_t kNobody = 65534;
  struct Case {
    std::optional<uint32_t> uid;   // the child's own account, as TestChild switches it
    bool file_identity_of_nobody;  // the child lends its file access to nobody meanwhile
    uint32_t expected_uid;
    std::vector<uint32_t> expected_groups;  // those it holds, not the account database's
  };
  const Case kCases[] = {
      {kNobody, false, kNobody, {}},  // the switched child dropped every group
      {std::nullopt, true, 0, {kNobody}},  // the file-system id is not the account; the groups
                                           // are the ones its thread holds meanwhile
  };
  for (const Case& c : kCases) {
    auto ready = ManualResetEvent::Create();
    auto release = ManualResetEvent::Create();
    auto child = TestChild::Start(
        [&] {
          std::optional<ImpersonationScope> lent;
          if (c.file_identity_of_nobody) lent.emplace(CallerToken::FromUid(kNobody));
          ready->Set();
          return release->Wait(kInfinite) ? 0u : 1u;
        },
        c.uid);
    ASSERT_TRUE(child);
    ASSERT_TRUE(ready->Wait(kInfinite));
    uint32_t error = kErrorGenFailure;
    auto process = ProcessRef::Open(child->Pid(), error);
    ASSERT_TRUE(process) << error;

    EXPECT_EQ(process->ImagePath(), TryGetModulePath());  // a fork runs the test's own program
    struct stat program {};
    ASSERT_EQ(::stat(TryGetModulePath()->c_str(), &program), 0);
    const std::optional<ProcessRef::Image> image = process->RunningImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->path, TryGetModulePath());
    EXPECT_EQ(image->device, static_cast<uint64_t>(program.st_dev));
    EXPECT_EQ(image->inode, static_cast<uint64_t>(program.st_ino));
    const std::optional<CallerToken> account = process->EffectiveAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->uid(), c.expected_uid);
    EXPECT_EQ(account->gid(), c.expected_uid);
    EXPECT_EQ(account->groups(), c.expected_groups);

    release->Set();
    ASSERT_TRUE(process->Wait(kInfinite));
    EXPECT_EQ(process->ImagePath(), std::nullopt);
    EXPECT_FALSE(process->RunningImage());
    EXPECT_EQ(process->EffectiveAccount(), std::nullopt);
    // Ended but not yet reaped, its account and start time can still be read: a read that leaves
    // the check to its caller gives them, and only the caller's IsAlive() says they are not to
    // be trusted.
    constexpr auto kByCaller = ProcessRef::AliveCheck::kByCaller;
    EXPECT_TRUE(process->EffectiveAccount(kByCaller));
    EXPECT_FALSE(ProcessRef::Adopt(UniqueHandle(::dup(process->Handle().handle)), child->Pid(),
                                   error));
    EXPECT_TRUE(ProcessRef::Adopt(UniqueHandle(::dup(process->Handle().handle)), child->Pid(),
                                  error, kByCaller));
    EXPECT_FALSE(process->IsAlive());
    EXPECT_EQ(child->Join(), 0u);
  }
}

// Reads the pipe to its end.
std::string ReadAll(const UniqueHandle& pipe) {
  std::string text;
  uint8_t buffer[256];
  size_t got = 0;
  while (ReadPipe(pipe, buffer, got) == kErrorSuccess && got > 0) {
    text.append(reinterpret_cast<const char*>(buffer), got);
  }
  return text;
}

// Each handle lands at its number even when its descriptor holds the other's number, and the
// child holds nothing else beside its standard streams.
TEST(StartWithInheritedHandles, HandsOnExactlyTheNamedDescriptors) {
  UniqueHandle first_read, first_write, second_read, second_write;
  ASSERT_EQ(CreateAnonymousPipe(first_read, first_write), kErrorSuccess);
  ASSERT_EQ(CreateAnonymousPipe(second_read, second_write), kErrorSuccess);
  const HeldFile shell = HeldFile::Open("/usr/bin/dash", HeldKind::kRegularFile);
  ASSERT_TRUE(shell.IsOpen());
  const std::vector<std::string> argv = {
      "sh", "-c", "printf first >&4; printf second >&3; exec 1>&4; exec ls /proc/self/fd"};
  const InheritedHandle handles[] = {{first_write.Get(), 4}, {second_write.Get(), 3}};
  uint32_t error = 0;
  const auto child = StartWithInheritedHandles(shell.Handle(), argv, handles, "/", error);
  ASSERT_NE(child, nullptr) << error;
  first_write.Reset();
  second_write.Reset();
  // 5 is the listing's own descriptor of the folder it lists.
  EXPECT_EQ(ReadAll(first_read), "first0\n1\n2\n3\n4\n5\n");
  EXPECT_EQ(ReadAll(second_read), "second");
  EXPECT_TRUE(child->Wait(kInfinite));
  EXPECT_EQ(child->ExitCode(), 0u);

  const InheritedHandle standard_stream[] = {{second_read.Get(), 2}};
  EXPECT_EQ(StartWithInheritedHandles(shell.Handle(), argv, standard_stream, "/", error), nullptr);
  EXPECT_EQ(error, kErrorInvalidParameter);
}

// Exactly the given environment, and a program that does not outlive the process that started it.
TEST(StartBoundProgram, RunsWithItsOwnEnvironmentAndEndsWithItsStarter) {
  UniqueHandle read_end, write_end;
  ASSERT_EQ(CreateAnonymousPipe(read_end, write_end), kErrorSuccess);
  const HeldFile shell = HeldFile::Open("/usr/bin/dash", HeldKind::kRegularFile);
  ASSERT_TRUE(shell.IsOpen());
  const std::vector<std::string> env = {"GATE=3", "PATH=/usr/bin:/bin"};
  const InheritedHandle out[] = {{write_end.Get(), 3}};
  uint32_t error = 0;
  const auto child = StartBoundProgram(
      shell.Handle(), std::vector<std::string>{"sh", "-c", "env | sort >&3"}, env, out, "/", error);
  ASSERT_NE(child, nullptr) << error;
  write_end.Reset();
  EXPECT_EQ(ReadAll(read_end), "GATE=3\nPATH=/usr/bin:/bin\nPWD=/\n");
  EXPECT_TRUE(child->Wait(kInfinite));

  // A starter that ends takes its program along.
  ASSERT_EQ(CreateAnonymousPipe(read_end, write_end), kErrorSuccess);
  UniqueHandle hold_read, hold_write;
  ASSERT_EQ(CreateAnonymousPipe(hold_read, hold_write), kErrorSuccess);
  auto starter = TestChild::Start([&]() -> uint32_t {
    uint32_t code = 0;
    const auto bound = StartBoundProgram(
        shell.Handle(), std::vector<std::string>{"sh", "-c", "exec sleep 600"}, env, {}, "/", code);
    if (!bound) return 1;
    const uint32_t pid = bound->Identity().pid;
    (void)!::write(write_end.Get(), &pid, sizeof pid);
    hold_write.Reset();
    uint8_t byte = 0;
    (void)!::read(hold_read.Get(), &byte, 1);  // until the test holds the program
    return 0;
  });
  ASSERT_TRUE(starter);
  write_end.Reset();
  hold_read.Reset();
  uint32_t pid = 0;
  ASSERT_EQ(::read(read_end.Get(), &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  const auto sleeper = ProcessRef::Open(pid, error);
  ASSERT_NE(sleeper, nullptr) << error;
  EXPECT_TRUE(sleeper->IsAlive());
  hold_write.Reset();
  EXPECT_EQ(starter->Join(), 0u);
  EXPECT_TRUE(sleeper->Wait(10000));

  // KillProcess ends a program at once.
  const auto killed = StartBoundProgram(
      shell.Handle(), std::vector<std::string>{"sh", "-c", "exec sleep 600"}, env, {}, "/", error);
  ASSERT_NE(killed, nullptr);
  EXPECT_EQ(KillProcess(*killed), kErrorSuccess);
  EXPECT_TRUE(killed->Wait(10000));
  EXPECT_EQ(killed->ExitCode(), 128u + 9u);
}

TEST(OpenOwnProcessHandle, NamesThisProcess) {
  uint32_t error = 0;
  UniqueHandle own = OpenOwnProcessHandle(error);
  ASSERT_EQ(error, kErrorSuccess);
  const auto process = ProcessRef::FromHandle(std::move(own), error);
  ASSERT_NE(process, nullptr) << error;
  EXPECT_EQ(process->Identity().pid, CurrentProcessId());
}

}  // namespace
}  // namespace kivovpn::platform
