/*
 * Runs EnsureRuntimeDirectory against a temporary machine root and checks which folder chains it
 * accepts, what it creates and how it reports a refusal. The fixture prepares var/lib as uid 0
 * with mode 0755; SetSecurity then spoils single folders, and Ensure makes one attempt with a hold
 * of its own. The tests read the outcome from the shared detail_, whose stage names the folder and
 * the step that refused. Because folders are handed to other owners, the process needs the right
 * to change ownership.
 */
#include "windows/runner/service/wireguard/runtime_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOtherUid = 4242;

// Gives a folder an owner and exact permissions, as the machine's root could.
void SetSecurity(const fs::path& folder, uint32_t uid, uint32_t mode) {
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs
  // on.
  const platform::HeldFile held = platform::HeldFile::Open(folder, platform::HeldKind::kDirectory);
  ASSERT_TRUE(held.IsOpen()) << folder;
  ASSERT_EQ(platform::SetProtectedSecurity(held.Handle(), uid, 0, mode), platform::kErrorSuccess);
}

// A machine root with its program-data folder (<root>/var/lib), as root's and 0755.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_directories takes its modes from the umask, so var and var/lib get an explicit owner
    // and mode afterwards.
    fs::create_directories(program_data_);
    for (const fs::path& folder : {program_data_.parent_path(), program_data_}) {
      SetSecurity(folder, 0, 0755);
    }
  }

  // The hold is local because a filled one is refused; a new one for each call lets a test try the
  // same chain again and again.
  bool Ensure(FolderCreation creation) {
    RuntimeFolderHold hold;
    return EnsureRuntimeDirectory(root_.paths(), hold, creation, detail_);
  }

  // Must stay the first member: the paths below are built from it in declaration order.
  platform::TempRoot root_;
  const fs::path program_data_ = root_.path() / "var/lib";
  const fs::path product_ = program_data_ / "KivoVPN";
  const fs::path runtime_folder_ = product_ / "Runtime/WireGuard";
  // Starts with values no step reports, so a success that forgot to clear them would show.
  WireGuardFailureDetail detail_{"stale", 9};
};

TEST_F(RuntimeFolderTest, MakesTheChainRootOnlyAndHoldsItOnce) {
  RuntimeFolderHold hold;
  ASSERT_TRUE(EnsureRuntimeDirectory(root_.paths(), hold, FolderCreation::kCreateMissing, detail_))
      << detail_.stage;
  EXPECT_EQ(detail_.stage, "");
  EXPECT_EQ(detail_.win32_error, 0u);
  EXPECT_EQ(hold.path(), runtime_folder_);
  EXPECT_TRUE(hold.LastFolder().FinalPathMatches(runtime_folder_));
  for (const fs::path& folder : {product_, product_ / "Runtime", runtime_folder_}) {
    const platform::HeldFile held =
        platform::HeldFile::Open(folder, platform::HeldKind::kDirectory);
    ASSERT_TRUE(held.IsOpen()) << folder;
    const auto security = held.ReadSecurity();
    ASSERT_TRUE(security);
    EXPECT_EQ(security->owner_uid, 0u) << folder;
    // The mask keeps setuid, setgid and sticky besides the nine permission bits, so 0700 also says
    // that none of those three is set.
    EXPECT_EQ(security->mode & 07777, 0700u) << folder;
    EXPECT_TRUE(security->access_acl.empty()) << folder;
  }

  // A hold is filled once.
  EXPECT_FALSE(EnsureRuntimeDirectory(root_.paths(), hold, FolderCreation::kExistingOnly, detail_));
  EXPECT_EQ(detail_.stage, "wg_storage_directory_open");
  EXPECT_EQ(detail_.win32_error, platform::kErrorInvalidState);
  // Release makes the same object usable again, and kExistingOnly is enough now because the first
  // call left the whole chain on disk.
  hold.Release();
  EXPECT_TRUE(EnsureRuntimeDirectory(root_.paths(), hold, FolderCreation::kExistingOnly, detail_));
}

TEST_F(RuntimeFolderTest, WithoutCreationAMissingFolderIsReportedAndNothingIsMade) {
  EXPECT_FALSE(Ensure(FolderCreation::kExistingOnly));
  // All three product folders are missing here; the report names the topmost one, where the walk
  // from above stops.
  EXPECT_EQ(detail_.stage, "wg_storage_kivovpn_open");
  EXPECT_EQ(detail_.win32_error, platform::kErrorFileNotFound);
  EXPECT_FALSE(fs::exists(product_));

  // Now only the last folder is missing. These two get whatever mode the umask leaves and must
  // pass the checks, or the walk would stop before wireguard.
  fs::create_directories(product_ / "Runtime");
  EXPECT_FALSE(Ensure(FolderCreation::kExistingOnly));
  EXPECT_EQ(detail_.stage, "wg_storage_wireguard_open");
  EXPECT_FALSE(fs::exists(runtime_folder_));
}

// Every folder of the chain is refused for a link in its place, another kind of object, a foreign
// owner or a write right beyond root's, under the name of the folder and the step that refused.
TEST_F(RuntimeFolderTest, RefusesSubstitutedForeignOrLooseFolders) {
  struct Level {
    fs::path folder;
    std::string_view object;
  };
  // Listed from the top down; object is the word that stands for the folder in the reported stage.
  const Level levels[] = {
      {program_data_, "program_data"},
      {product_, "kivovpn"},
      {product_ / "Runtime", "runtime"},
      {runtime_folder_, "wireguard"},
  };
  struct Fault {
    const char* name;
    std::function<void(const fs::path&)> apply;
    std::string_view step;
  };
  const fs::path elsewhere = root_.path() / "elsewhere";
  const Fault faults[] = {
      {"a link to a root-only folder",
       [&](const fs::path& folder) {
         // Moving the real folder keeps its owner and mode, so the link's target would pass the
         // other checks and only the link itself can be the cause.
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       "type"},
      {"a file",
       [&](const fs::path& folder) {
         fs::rename(folder, elsewhere);
         std::ofstream(folder) << "not a folder";
       },
       "type"},
      {"owned by another user", [](const fs::path& f) { SetSecurity(f, kOtherUid, 0700); },
       "owner"},
      {"writable by its group", [](const fs::path& f) { SetSecurity(f, 0, 0770); }, "acl"},
      {"writable by others", [](const fs::path& f) { SetSecurity(f, 0, 0703); }, "acl"},
  };
  // Four levels with five faults give 20 cases. For example, runtime with a foreign owner must
  // report wg_storage_runtime_owner.
  for (const Level& level : levels) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(level.object) + ": " + fault.name);
      // Rebuilds what the previous case removed, so each fault meets a chain that was accepted a
      // moment before.
      ASSERT_TRUE(Ensure(FolderCreation::kCreateMissing)) << detail_.stage;
      fault.apply(level.folder);

      // Even with creation allowed, a bad folder is refused and not repaired or replaced.
      EXPECT_FALSE(Ensure(FolderCreation::kCreateMissing));
      EXPECT_EQ(detail_.stage,
                "wg_storage_" + std::string(level.object) + "_" + std::string(fault.step));
      EXPECT_EQ(detail_.win32_error, platform::kErrorAccessDenied);

      // Start the next case from a clean chain.
      std::error_code ignored;
      // For a link this removes the link and not its target; the moved folder goes with elsewhere
      // below.
      fs::remove_all(level.folder, ignored);
      fs::remove(level.folder, ignored);
      fs::remove_all(elsewhere, ignored);
      // var/lib is part of the root that SetUp prepares, so it is put back by hand; the folders
      // below it come from the next Ensure.
      if (level.folder == program_data_) {
        fs::create_directory(program_data_);
        SetSecurity(program_data_, 0, 0755);
      }
    }
  }
}

TEST_F(RuntimeFolderTest, NothingIsMadeBelowARefusedFolder) {
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // Owner and mode are made good so that the link is the only thing left to refuse.
  SetSecurity(elsewhere, 0, 0700);
  fs::create_directory_symlink(elsewhere, product_);
  EXPECT_FALSE(Ensure(FolderCreation::kCreateMissing));
  EXPECT_EQ(detail_.stage, "wg_storage_kivovpn_type");
  // Following the link would have left a Runtime folder in here.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RuntimeFolderTest, FoldersAboveProgramDataAreJudgedAsAncestors) {
  const fs::path var = program_data_.parent_path();
  SetSecurity(var, 0, 01777);  // writable by all with the sticky bit, like /tmp: nobody can swap
  EXPECT_TRUE(Ensure(FolderCreation::kCreateMissing)) << detail_.stage;
  // Without the sticky bit any user could rename var/lib and put another folder in its place. The
  // chain below already exists and is sound, yet the call must fail.
  SetSecurity(var, 0, 0777);
  EXPECT_FALSE(Ensure(FolderCreation::kCreateMissing));
  EXPECT_EQ(detail_.stage, "wg_storage_ancestor_acl");
  // The mode goes back to 0755, so only the owner can cause this refusal.
  SetSecurity(var, kOtherUid, 0755);
  EXPECT_FALSE(Ensure(FolderCreation::kCreateMissing));
  EXPECT_EQ(detail_.stage, "wg_storage_ancestor_owner");
  EXPECT_EQ(detail_.win32_error, platform::kErrorAccessDenied);
}

}  // namespace
}  // namespace kivovpn::wireguard
