/*
 * Exercises the life of an update's staging folder: where it is made, who may enter it, when it is
 * deleted and which folders of earlier runs are cleared away. CreateUpdateStaging fills an
 * UpdateStagingFolder, which holds the folder and its parent open until Release. The context
 * supplies the paths, the user's number and the clock, so tests stay below a temporary root and
 * age folders without waiting. The last test depends on the process environment instead and has to
 * put it back.
 */
#include "windows/runner/common/update/update_staging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/files/security_descriptor.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

constexpr uint32_t kUserId = 1000;

void Touch(const fs::path& path) { std::ofstream(path) << "package"; }

// Falls back to a default descriptor when the read fails, so the failure is recorded and the test
// goes on without touching a missing value.
platform::SecurityDescriptor SecurityOf(const platform::HeldFile& held) {
  const auto descriptor = held.ReadSecurity();
  EXPECT_TRUE(descriptor.has_value());
  return descriptor.value_or(platform::SecurityDescriptor{});
}

class UpdateStagingTest : public ::testing::Test {
 protected:
  // The machine's state folder is made here, while the updates folder inside it is left to each
  // test or to the creation itself.
  UpdateStagingTest() {
    fs::create_directories(root_.paths().MachineState());
    context_.paths = root_.paths();
    context_.uid = 0;
  }

  fs::path MachineUpdates() const { return root_.paths().MachineState() / kUpdatesFolderName; }

  // A wall clock `offset` ahead of the machine's.
  void ClockAhead(system_clock::duration offset) {
    // The offset is captured by value, since the clock is called after this function has returned.
    // Each call reads the system time anew, so the shifted clock keeps running.
    context_.now = [offset] { return system_clock::now() + offset; };
  }

  platform::TempRoot root_;
  UpdateStagingContext context_;
};

TEST_F(UpdateStagingTest, FoldersBelongToTheUserOrToRootAlone) {
  ASSERT_TRUE(root_.MakeUserHome(kUserId));
  struct Case {
    StagingScope scope;
    uint32_t uid;
    fs::path updates;
  };
  const Case cases[] = {
      {StagingScope::kUser, kUserId, root_.paths().LocalAppData(kUserId) / kUpdatesFolderName},
      {StagingScope::kMachine, 0, MachineUpdates()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updates);
    // Lasts until the end of this turn of the loop, so the parent folders and the staging folder
    // are made as the user who must own them.
    const platform::ImpersonationScope as_owner(platform::CallerToken::FromUid(c.uid));
    ASSERT_TRUE(as_owner.ok());
    fs::create_directories(c.updates.parent_path());
    context_.uid = c.uid;
    UpdateStagingFolder folder;
    ASSERT_TRUE(CreateUpdateStaging(folder, c.scope, context_));
    EXPECT_EQ(folder.path().parent_path(), c.updates);
    // The name is 32 lowercase hex digits, the form by which a later creation recognises a folder
    // it may clear away.
    EXPECT_TRUE(integrity::IsLowerHex32(folder.path().filename().native()));
    // The loop below starts at the size minus 2, which would wrap round for a shorter chain
    // because the type is unsigned.
    ASSERT_GE(folder.held().size(), 2u);
    // The chain ends with the parent and the staging folder, each the owner's alone.
    for (size_t i = folder.held().size() - 2; i < folder.held().size(); ++i) {
      const platform::SecurityDescriptor security = SecurityOf(folder.held()[i]);
      EXPECT_EQ(security.owner_uid, c.uid);
      // The mask keeps the set-user, set-group and sticky bits, so none of them may be set either.
      EXPECT_EQ(security.mode & 07777, 0700u);
      // An access list could let in further users, so it must have no entries.
      EXPECT_TRUE(security.access_acl.empty());
    }
    EXPECT_TRUE(folder.held().back().FinalPathMatches(folder.path()));
    EXPECT_FALSE(CreateUpdateStaging(folder, c.scope, context_)) << "created twice";

    // With the package inside, the folder is not empty, so Release has to delete the package
    // before the folder can go.
    Touch(folder.path() / kInstallerPackageName);
    // Copied first, because Release also clears the path held by the object.
    const fs::path path = folder.path();
    folder.Release();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(folder.held().empty());
    EXPECT_TRUE(fs::is_directory(c.updates)) << "the parent stays for the next run";
  }
}

TEST_F(UpdateStagingTest, RefusesAParentThatIsALinkOrNotTheMachines) {
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, MachineUpdates());
  UpdateStagingFolder linked;
  EXPECT_FALSE(CreateUpdateStaging(linked, StagingScope::kMachine, context_));
  // A link that was followed would have left a staging folder here.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::remove(MachineUpdates());
  fs::create_directory(MachineUpdates());
  // Set in a separate step, because the mode given by create_directory is cut by the umask and
  // this one is not.
  fs::permissions(MachineUpdates(), fs::perms(0777));
  UpdateStagingFolder writable;
  EXPECT_FALSE(CreateUpdateStaging(writable, StagingScope::kMachine, context_));
}

TEST_F(UpdateStagingTest, CreationRemovesOnlyAbandonedStagingFolders) {
  fs::create_directories(MachineUpdates());
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  Touch(outside / kInstallerPackageName);
  const auto staged = [&](const std::string& name) {
    fs::create_directories(MachineUpdates() / name);
    Touch(MachineUpdates() / name / kInstallerPackageName);
    return MachineUpdates() / name;
  };
  // This name has the right form, so its age decides. The next two miss the form, one by its
  // capitals and one with 31 characters, and stay however old they are.
  const fs::path abandoned = staged("0123456789abcdef0123456789abcdef");
  const fs::path upper = staged("0123456789ABCDEF0123456789ABCDEF");
  const fs::path short_name = staged(std::string(31, 'b'));
  const fs::path with_more = staged(std::string(32, 'c'));
  // A folder inside the staging folder, which the cleanup does not delete and which therefore
  // keeps its parent in place.
  fs::create_directories(with_more / "portable");
  const fs::path second_name = MachineUpdates() / std::string(32, 'd');
  fs::create_directories(second_name);
  fs::create_hard_link(outside / kInstallerPackageName, second_name / kInstallerPackageName);
  const fs::path linked = MachineUpdates() / std::string(32, 'e');
  fs::create_directory_symlink(outside, linked);

  // 47 hours on, nothing is old enough.
  ClockAhead(hours(47));
  UpdateStagingFolder first;
  ASSERT_TRUE(CreateUpdateStaging(first, StagingScope::kMachine, context_));
  for (const fs::path& path : {abandoned, upper, short_name, with_more, second_name}) {
    EXPECT_TRUE(fs::exists(path / kInstallerPackageName)) << path;
  }

  ClockAhead(hours(49));
  UpdateStagingFolder second;
  ASSERT_TRUE(CreateUpdateStaging(second, StagingScope::kMachine, context_));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(upper / kInstallerPackageName));
  EXPECT_TRUE(fs::exists(short_name / kInstallerPackageName));
  // Only the package goes; the folder stays while anything else is in it.
  EXPECT_FALSE(fs::exists(with_more / kInstallerPackageName));
  EXPECT_TRUE(fs::is_directory(with_more / "portable"));
  // A package with a second name and a link of a staging folder's name are somebody else's.
  EXPECT_TRUE(fs::exists(second_name / kInstallerPackageName));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(outside / kInstallerPackageName));

  // A folder made "in the future" of the clock is not removed either.
  ClockAhead(-hours(1));
  UpdateStagingFolder third;
  ASSERT_TRUE(CreateUpdateStaging(third, StagingScope::kMachine, context_));
  EXPECT_TRUE(fs::is_directory(second.path()));
}

TEST_F(UpdateStagingTest, AKeptFolderOutlivesItsRelease) {
  UpdateStagingFolder folder;
  ASSERT_TRUE(CreateUpdateStaging(folder, StagingScope::kMachine, context_));
  const fs::path path = folder.path();
  Touch(path / kInstallerPackageName);
  // Keeping concerns only what is on disk: the handles are still closed and the path is still
  // cleared.
  folder.set_keep(true);
  folder.Release();
  EXPECT_TRUE(folder.held().empty());
  EXPECT_TRUE(folder.path().empty());
  EXPECT_TRUE(fs::exists(path / kInstallerPackageName));
}

TEST(UpdateStagingRoot, TheUsersOwnDataFolderWhenAbsolute) {
  UpdateStagingContext context;
  context.paths = platform::SystemPaths("/");
  // The variable counts only for the user running this process, so the context starts with that
  // number.
  context.uid = platform::CallerToken::OfProcess().uid();
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before the first setenv, which may invalidate the pointer from getenv; after that the
  // pointer is only compared with null.
  const std::string restore = saved != nullptr ? saved : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(UpdateStagingRoot(StagingScope::kUser, context), "/srv/data");
  // A relative value is ignored, as the XDG base directory rules ask, and the user's default
  // folder is used.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(UpdateStagingRoot(StagingScope::kUser, context),
            context.paths.LocalAppData(context.uid));
  EXPECT_EQ(UpdateStagingRoot(StagingScope::kMachine, context), context.paths.MachineState());
  // Another user's folder never comes from this process's settings.
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  // One more than the process's own number makes this another user, so the same value that was
  // taken above no longer applies.
  context.uid += 1;
  EXPECT_EQ(UpdateStagingRoot(StagingScope::kUser, context),
            context.paths.LocalAppData(context.uid));
  // The environment is shared with later tests in this process. A variable that was unset must be
  // unset again and not left empty.
  if (saved != nullptr) {
    setenv("XDG_DATA_HOME", restore.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace kivovpn::update
