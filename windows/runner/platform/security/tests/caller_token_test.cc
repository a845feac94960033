/*
 * Checks the text form of accounts, the nesting of the caller token and the switch of file system
 * identity. A scope object applies from its construction to its destruction, so the inner braces
 * mark how long an identity lasts. The tests expect to run as root; the unprivileged case runs in
 * a child process under kTestUid and reports through its exit code.
 */
#include "windows/runner/platform/security/caller_token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kTestUid = 4242;
constexpr uint32_t kOtherUid = 4343;

// Root gets the SID of the Windows Local System account; another uid becomes the last part of an
// S-1-22-1 SID.
TEST(AccountText, NamesRootAndUsers) {
  EXPECT_EQ(AccountTextOfUid(0), "S-1-5-18");
  EXPECT_EQ(AccountTextOfUid(kTestUid), "S-1-22-1-4242");
}

TEST(CallerTokenScope, NestsRestoresAndStaysOnItsThread) {
  EXPECT_TRUE(CurrentCallerToken().IsEmpty());
  EXPECT_EQ(GetCallerAccount(), "S-1-5-18");  // the process's own user (the tests run as root)
  {
    CallerTokenScope outer(CallerToken::FromUid(kTestUid));
    EXPECT_EQ(GetCallerAccount(), "S-1-22-1-4242");
    {
      CallerTokenScope inner(CallerToken::FromPeer(kOtherUid, kOtherUid));
      EXPECT_EQ(CurrentCallerToken().uid(), kOtherUid);
    }
    EXPECT_EQ(CurrentCallerToken().uid(), kTestUid);
    // The thread starts while the outer scope is active and must still see no token.
    std::thread([] { EXPECT_TRUE(CurrentCallerToken().IsEmpty()); }).join();
  }
  EXPECT_TRUE(CurrentCallerToken().IsEmpty());
}

TEST(ImpersonationScope, CreatesFilesAsTheUserAndRestores) {
  TempRoot root;
  // The test user must be able to pass through the root folder, or the write to shared would fail
  // too.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const std::filesystem::path shared = root.path() / "shared";
  std::filesystem::create_directory(shared);
  // Set in a separate step because the umask would strip bits from the mode at creation.
  std::filesystem::permissions(shared, std::filesystem::perms(0777));
  const std::filesystem::path closed = root.path() / "closed";
  std::filesystem::create_directory(closed);
  std::filesystem::permissions(closed, std::filesystem::perms(0700));
  {
    ImpersonationScope as_user(CallerToken::FromUid(kTestUid));
    // If the switch failed, the writes below would run as root and prove nothing.
    ASSERT_TRUE(as_user.ok());
    std::ofstream(shared / "made").put('x');
    // The user's identity applies: root's private folder is closed to it.
    std::ofstream attempt(closed / "refused");
    EXPECT_FALSE(attempt.is_open());
  }
  const HeldFile made = HeldFile::Open(shared / "made", HeldKind::kRegularFile);
  ASSERT_TRUE(made.IsOpen());
  EXPECT_EQ(made.ReadSecurity()->owner_uid, kTestUid);
  // Back to root: the private folder is open again.
  std::ofstream allowed(closed / "allowed");
  EXPECT_TRUE(allowed.is_open());
}

TEST(ImpersonationScope, FailsWithoutPrivilegeAndSwitchesNothing) {
  // An unprivileged process can take its own identity but no one else's.
  auto child = TestChild::Start([] {
    {
      ImpersonationScope own(CallerToken::OfProcess());
      if (!own.ok()) return 1u;
    }
    ImpersonationScope other(CallerToken::FromUid(kOtherUid));
    if (other.ok()) return 2u;
    // A refused switch must leave the identity as it was. Exit code 1 means the own identity was
    // refused, 2 that a foreign one was granted, 3 that the identity changed.
    return CallerToken::OfProcess() == CallerToken(kTestUid, kTestUid, {}) ? 0u : 3u;
  }, kTestUid);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Join(), 0u);
}

TEST(ImpersonationScope, EmptyTokenIsRefused) {
  // Braces are needed: with parentheses this line would declare a function.
  ImpersonationScope scope{CallerToken()};
  EXPECT_FALSE(scope.ok());
}

}  // namespace
}  // namespace kivovpn::platform
