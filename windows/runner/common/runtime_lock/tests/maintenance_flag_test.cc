/*
 * Checks the maintenance flag against throwaway machine roots: each table row gets a fresh root,
 * its prepare step shapes the registry there, and the answer is compared with the expected one.
 * Registry keys are folders on disk here, so a row can change a key's mode or put a symlink in its
 * place with plain file calls. A second test asks twice about an untouched root to show that
 * asking leaves no key behind.
 */
#include "windows/runner/common/runtime_lock/maintenance_flag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::runtime_lock {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;
using platform::RegistryHive;
using platform::RegistryKey;
using platform::RegistryKeyOption;

constexpr uint32_t kOtherUid = 4242;

struct Case {
  const char* what;
  std::function<void(const platform::SystemPaths& paths)> prepare;
  bool maintenance;
};

// A failed ASSERT_EQ leaves only this helper, not the caller: the prepare step goes on, and the
// test is still recorded as failed.
void MakeKey(const platform::SystemPaths& paths, std::string_view path, RegistryKey& key) {
  ASSERT_EQ(RegistryHive::LocalMachine(paths).CreateKey(path, RegistryKeyOption::kNonVolatile, key),
            kErrorSuccess);
}

TEST(IsMaintenanceInProgress, IsTheKeysExistenceAndAnythingThatHidesIt) {
  // Some lambdas below capture this by reference, which holds because they run before the function
  // returns.
  const fs::path kMaintenanceFolder = "SOFTWARE/KivoVPN/Maintenance";
  const Case cases[] = {
      {"empty machine", [](const platform::SystemPaths&) {}, false},
      {"product key without the flag",
       [](const platform::SystemPaths& p) {
         RegistryKey key;
         MakeKey(p, common::kProductKeyPath, key);
       },
       false},
      {"flag present",
       [](const platform::SystemPaths& p) {
         RegistryKey key;
         MakeKey(p, common::kMaintenanceKeyPath, key);
       },
       true},
      {"volatile flag present",
       [](const platform::SystemPaths& p) {
         RegistryKey key;
         ASSERT_EQ(RegistryHive::LocalMachine(p).CreateKey(common::kMaintenanceKeyPath,
                                                           RegistryKeyOption::kVolatile, key),
                   kErrorSuccess);
       },
       true},
      {"flag owned by another user",
       [](const platform::SystemPaths& p) {
         RegistryKey key;
         MakeKey(p, common::kMaintenanceKeyPath, key);
         ASSERT_EQ(platform::SetProtectedSecurity(key.FolderHandle(), kOtherUid, kOtherUid, 0755),
                   kErrorSuccess);
       },
       true},
      {"flag writable by others",
       [&](const platform::SystemPaths& p) {
         RegistryKey key;
         MakeKey(p, common::kMaintenanceKeyPath, key);
         fs::permissions(p.MachineRegistry() / kMaintenanceFolder, fs::perms::all);
       },
       true},
      {"flag that cannot be opened (a symlink)",
       [&](const platform::SystemPaths& p) {
         RegistryKey key;
         MakeKey(p, "SOFTWARE\\KivoVPN\\Elsewhere", key);
         // The target is relative to the link's own folder, so it names the Elsewhere key just
         // made. A dangling link might be reported as not found, which would read as no
         // maintenance.
         fs::create_directory_symlink("Elsewhere", p.MachineRegistry() / kMaintenanceFolder);
       },
       true},
  };
  for (const auto& c : cases) {
    // A new root for each row keeps one row's flag from deciding the next.
    const platform::TempRoot root;
    c.prepare(root.paths());
    EXPECT_EQ(IsMaintenanceInProgress(root.paths()), c.maintenance) << c.what;
  }
}

TEST(IsMaintenanceInProgress, NeverCreatesTheKey) {
  const platform::TempRoot root;
  EXPECT_FALSE(IsMaintenanceInProgress(root.paths()));
  // Looks into the store itself; the repeated call below would also turn true if the first had
  // made the key.
  EXPECT_FALSE(RegistryHive::LocalMachine(root.paths()).KeyExists(common::kMaintenanceKeyPath));
  EXPECT_FALSE(IsMaintenanceInProgress(root.paths()));
}

}  // namespace
}  // namespace kivovpn::runtime_lock
