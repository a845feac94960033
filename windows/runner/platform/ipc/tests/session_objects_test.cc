/*
 * Checks the per-session folder and the lock and sockets kept in it, using real files and
 * processes under a temporary root. The folder must be opened first, because its handle is what
 * every lock, listen and connect call takes along with a plain name. Locks and peer identity are
 * tried from a child process as well as from this one, so the results hold across processes.
 */
#include "windows/runner/platform/ipc/session_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

TEST(SessionObjects, FolderIsMadeForTheUserAloneAndRefusedOtherwise) {
  TempRoot root;
  const fs::path folder = root.paths().SessionRun(0);
  UniqueHandle handle;
  // The parent of the session folder is the system's to make.
  EXPECT_EQ(OpenSessionFolder(root.paths(), handle), kErrorFileNotFound);
  fs::create_directories(folder.parent_path());
  ASSERT_EQ(OpenSessionFolder(root.paths(), handle), kErrorSuccess);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  ::chmod(folder.c_str(), 0770);
  // The folder already exists here, so a wrong mode is refused rather than repaired.
  EXPECT_EQ(OpenSessionFolder(root.paths(), handle), kErrorAccessDenied);
  ::chmod(folder.c_str(), 0700);
  ::chown(folder.c_str(), 1234, 0);
  // The mode is back to 0700, which leaves the foreign owner as the only reason for refusal.
  EXPECT_EQ(OpenSessionFolder(root.paths(), handle), kErrorAccessDenied);
  fs::remove(folder);
  fs::create_directories(root.path() / "elsewhere");
  fs::create_directory_symlink(root.path() / "elsewhere", folder);
  // The link leads to a real directory, so this fails if the open follows links.
  EXPECT_EQ(OpenSessionFolder(root.paths(), handle), kErrorAccessDenied);
}

class SessionSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.paths().SessionRun(0).parent_path());
    ASSERT_EQ(OpenSessionFolder(root_.paths(), folder_), kErrorSuccess);
  }
  TempRoot root_;
  UniqueHandle folder_;
};

TEST_F(SessionSocketTest, LockExcludesAnotherHolderUntilReleased) {
  UniqueHandle first, second;
  ASSERT_EQ(TakeSessionLock(folder_, "instance.lock", first), kErrorSuccess);
  // The same process is refused too: the lock belongs to the handle that took it, not to the
  // process.
  EXPECT_EQ(TakeSessionLock(folder_, "instance.lock", second), kErrorAlreadyExists);
  auto child = TestChild::Start([this] {
    UniqueHandle lock;
    return TakeSessionLock(folder_, "instance.lock", lock);
  });
  EXPECT_EQ(child->Join(), kErrorAlreadyExists);
  first.Reset();
  EXPECT_EQ(TakeSessionLock(folder_, "instance.lock", second), kErrorSuccess);
  // A name that would climb out of the folder is refused before any lock is taken.
  EXPECT_EQ(TakeSessionLock(folder_, "../x", second), kErrorInvalidName);
}

TEST_F(SessionSocketTest, ClientReachesTheListenerAndSeesItsProcess) {
  UniqueHandle client;
  EXPECT_EQ(ConnectSessionSocket(folder_, "activate", client), kErrorFileNotFound);

  UniqueHandle listener;
  ASSERT_EQ(ListenSessionSocket(folder_, "activate", listener), kErrorSuccess);
  const fs::path node = root_.paths().SessionRun(0) / "activate";
  EXPECT_EQ(fs::status(node).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  UniqueHandle accepted;
  // With no client waiting, accept returns at once instead of blocking.
  EXPECT_EQ(AcceptSessionSocket(listener, accepted), kErrorNoMoreItems);

  ASSERT_EQ(ConnectSessionSocket(folder_, "activate", client), kErrorSuccess);
  // The peer can be read before the listener accepts; both ends are in this process, so its own
  // pid is expected.
  const auto peer = OpenSocketPeer(client);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Identity().pid, CurrentProcessId());
  ASSERT_EQ(AcceptSessionSocket(listener, accepted), kErrorSuccess);

  // A second listener takes the name over; a name whose listener is gone refuses clients.
  UniqueHandle replacement;
  ASSERT_EQ(ListenSessionSocket(folder_, "activate", replacement), kErrorSuccess);
  replacement.Reset();
  // The first listener is still open, but its name went to the replacement, so clients can no
  // longer reach it.
  EXPECT_EQ(ConnectSessionSocket(folder_, "activate", client), kErrorFileNotFound);
}

TEST_F(SessionSocketTest, PeerIsTheListeningProcess) {
  auto child = TestChild::Start([this] {
    UniqueHandle listener;
    if (ListenSessionSocket(folder_, "activate", listener) != kErrorSuccess) return 1u;
    ::pause();
    return 0u;
  });
  ASSERT_NE(child, nullptr);
  UniqueHandle client;
  // The child may not be listening yet, so this retries for about two seconds (200 tries, 10 ms
  // apart).
  for (int i = 0; i < 200 && ConnectSessionSocket(folder_, "activate", client) != kErrorSuccess; ++i) {
    ::usleep(10'000);
  }
  ASSERT_TRUE(client.IsValid());
  const auto peer = OpenSocketPeer(client);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Identity().pid, child->Pid());
}

}  // namespace
}  // namespace kivovpn::platform
