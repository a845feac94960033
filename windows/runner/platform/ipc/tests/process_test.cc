#include "windows/runner/platform/ipc/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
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
    std::optional<uint32_t> uid;      // the child's own account, as TestChild switches it
    bool file_identity_of_nobody;     // the child lends its file access to nobody meanwhile
    uint32_t expected_uid;
  };
  const Case kCases[] = {
      {kNobody, false, kNobody},
      {std::nullopt, true, 0},  // the file-system id is not the account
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
    const std::optional<CallerToken> account = process->EffectiveAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->uid(), c.expected_uid);
    EXPECT_EQ(account->gid(), c.expected_uid);

    release->Set();
    ASSERT_TRUE(process->Wait(kInfinite));
    EXPECT_EQ(process->ImagePath(), std::nullopt);
    EXPECT_EQ(process->EffectiveAccount(), std::nullopt);
    EXPECT_EQ(child->Join(), 0u);
  }
}

}  // namespace
}  // namespace kivovpn::platform
