/*
 * Stages a complete signed runtime, changes one aspect of it and checks which step of the start
 * refuses and with what code. CheckPortableRuntime runs the steps in order and stops at the first
 * refusal, so an expected refusal by a later step also shows that the earlier ones passed. The
 * table test sends its rows through that helper, while the other tests call VerifyRuntimeTree and
 * WalkRuntimeDirectory directly for error codes, the last error and the folders held open.
 */
#include "windows/runner/common/runtime/runtime_folder_verification.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/integrity/same_version_and_signer.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime/runtime_manifest_resource.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {
namespace {

namespace fs = std::filesystem;
using test_fixture::RuntimeFolderFixture;
using test_fixture::SetOwnerAndMode;
using test_fixture::WriteTestFile;
using test_fixture::MakeTestFolder;
using test_fixture::kOtherUserId;

// The step of a portable broker's start that refused, and its code.
struct Refusal {
  // An empty step together with the success code means that nothing refused, which is what a row
  // with {} expects.
  std::string_view step;  // "", "manifest", "tree", "install" or "signer"
  uint32_t code = platform::kErrorSuccess;
  bool operator==(const Refusal&) const = default;
};

// Lets GoogleTest print the step and the code when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Refusal& r) {
  return out << '{' << r.step << ", " << r.code << '}';
}

// What a portable broker proves before it serves: the launcher's manifest, the runtime folder
// against it, the install location, and that the service and the launcher belong together.
Refusal CheckPortableRuntime(const RuntimeFolderFixture& f, const fs::path& folder) {
  RuntimeManifest manifest;
  uint32_t code = platform::kErrorGenFailure;
  if (!LoadRuntimeManifestResource(f.launcher(), &manifest, &code)) return {"manifest", code};
  if (!VerifyRuntimeTree(folder, manifest, f.paths(), &code)) return {"tree", code};
  InstallDirectoryCheck check;
  // The client is not required, because the staged runtime folder does not contain it.
  if (!CheckInstallDirectory(check, folder / "kivovpn-service", true, false)) {
    // The install check reports no code of its own, so a fixed one stands for its refusal.
    return {"install", platform::kErrorAccessDenied};
  }
  integrity::OpenedFile launcher;
  integrity::OpenedFile service;
  // A failed open does not touch `code`, which still holds the tree step's success. No row expects
  // "signer" with success, so such a failure cannot pass for an expected refusal.
  if (!integrity::OpenRegularFile(launcher, f.launcher(), true) ||
      !integrity::OpenRegularFile(service, folder / "kivovpn-service", true) ||
      !integrity::SameVersionAndSigner(launcher, service, manifest.version, &code, f.paths())) {
    return {"signer", code};
  }
  return {};
}

// Flips the lowest bit of the first byte, turning the "c" of "contents of" into "b". The size
// stays the same, so only the digest can reveal the change.
void ChangeOneByte(const fs::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char c = 0;
  file.seekg(0);
  file.get(c);
  // Reading moved the position on to the second byte, and a file stream also needs a seek between
  // reading and writing.
  file.seekp(0);
  file.put(static_cast<char>(c ^ 1));
}

TEST(VerifyRuntimeTree, AcceptsTheStagedRuntimeAndRefusesEveryChange) {
  using Fixture = RuntimeFolderFixture;
  struct Case {
    std::string why;
    // Changes made here are signed and listed like everything else, so the manifest agrees with
    // them and the tree step passes. Changes made after staging set the disk against the manifest.
    std::function<void(Fixture&)> before_staging;
    // A row may point `folder` elsewhere, which is how a renamed runtime folder gets checked under
    // its new name.
    std::function<void(Fixture&, fs::path& folder)> after_staging;
    Refusal refusal;
  };
  const auto nothing = [](Fixture&) {};
  const auto untouched = [](Fixture&, fs::path&) {};
  // The codes tell the kinds of refusal apart. A wrong folder name gives kErrorInvalidName. A
  // listed file that is missing, altered, linked or named in other letter case gives
  // kErrorInvalidData. A wrong owner or mode, and anything the manifest does not list, gives
  // kErrorAccessDenied.
  const std::vector<Case> cases = {
      {"as staged", nothing, untouched, {}},
      {"a folder above writable by others with the sticky bit", nothing,
       [](Fixture& f, fs::path&) { SetOwnerAndMode(f.folder().parent_path(), 0, 01777); },
       {}},
      {"a folder above writable by others", nothing,
       [](Fixture& f, fs::path&) { SetOwnerAndMode(f.folder().parent_path(), 0, 0777); },
       {"tree", platform::kErrorAccessDenied}},
      {"a folder above owned by another user", nothing,
       [](Fixture& f, fs::path&) {
         SetOwnerAndMode(f.folder().parent_path(), kOtherUserId, 0755);
       },
       {"tree", platform::kErrorAccessDenied}},
      {"the runtime folder owned by another user", nothing,
       [](Fixture& f, fs::path&) { SetOwnerAndMode(f.folder(), kOtherUserId, 0755); },
       {"tree", platform::kErrorAccessDenied}},
      {"a subfolder owned by another user", nothing,
       [](Fixture& f, fs::path&) {
         SetOwnerAndMode(f.folder() / "openvpn-dco/win10", kOtherUserId, 0755);
       },
       {"tree", platform::kErrorAccessDenied}},
      {"the runtime folder missing", nothing,
       [](Fixture& f, fs::path&) { fs::remove_all(f.folder()); }, {"tree", platform::kErrorFileNotFound}},
      {"a folder named for another version", nothing,
       [](Fixture& f, fs::path& folder) {
         // The digest and the contents stay right, so the version in the name is all there is to
         // refuse.
         folder = f.folder().parent_path() / ("1.0.99-" + f.manifest().digest);
         fs::rename(f.folder(), folder);
       },
       {"tree", platform::kErrorInvalidName}},
      {"the folder name in other letter case", nothing,
       [](Fixture& f, fs::path& folder) {
         std::string name = f.folder().filename().native();
         // Only the digest's hex letters change, as digits, dots and the dash have no upper case.
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         folder = f.folder().parent_path() / name;
         fs::rename(f.folder(), folder);
       },
       {"tree", platform::kErrorInvalidName}},
      {"one byte changed", nothing,
       [](Fixture& f, fs::path&) { ChangeOneByte(f.folder() / "tunnel.so"); },
       {"tree", platform::kErrorInvalidData}},
      {"a listed file missing", nothing,
       [](Fixture& f, fs::path&) { fs::remove(f.folder() / "licenses/LICENSE-openssl.txt"); },
       {"tree", platform::kErrorInvalidData}},
      {"a listed name in other letter case", nothing,
       [](Fixture& f, fs::path&) {
         fs::rename(f.folder() / "wireguard.so", f.folder() / "WireGuard.so");
       },
       {"tree", platform::kErrorInvalidData}},
      {"a listed file replaced by a link", nothing,
       [](Fixture& f, fs::path&) {
         // The file is kept under the root, so the link leads to the right bytes and is refused
         // for being a link.
         const fs::path moved = f.root().path() / "tunnel.so";
         fs::rename(f.folder() / "tunnel.so", moved);
         fs::create_symlink(moved, f.folder() / "tunnel.so");
       },
       {"tree", platform::kErrorInvalidData}},
      {"a listed file with a second name elsewhere", nothing,
       [](Fixture& f, fs::path&) {
         // The contents stay the same, but the file could now be written through a name outside
         // the checked folder.
         fs::create_hard_link(f.folder() / "lz4.so", f.root().path() / "lz4.so");
       },
       {"tree", platform::kErrorInvalidData}},
      {"a group-writable listed file", nothing,
       [](Fixture& f, fs::path&) { SetOwnerAndMode(f.folder() / "lz4.so", 0, 0664); },
       {"tree", platform::kErrorAccessDenied}},
      {"a stray log file", nothing,
       [](Fixture& f, fs::path&) { WriteTestFile(f.folder() / "broker.log", "log\n"); },
       {"tree", platform::kErrorAccessDenied}},
      {"a copy of a library under another name", nothing,
       [](Fixture& f, fs::path&) {
         // The bytes match a listed file, which does not help a name that the manifest lacks.
         fs::copy_file(f.folder() / "tunnel.so", f.folder() / "tunnel2.so");
       },
       {"tree", platform::kErrorAccessDenied}},
      {"an empty extra folder", nothing,
       [](Fixture& f, fs::path&) { MakeTestFolder(f.folder() / "openvpn-dco/win12"); },
       {"tree", platform::kErrorAccessDenied}},
      {"an extra link to a listed file", nothing,
       [](Fixture& f, fs::path&) {
         fs::create_symlink(f.folder() / "lz4.so", f.folder() / "licenses/lz4.so");
       },
       {"tree", platform::kErrorAccessDenied}},
      {"the service signed by another maker",
       [](Fixture& f) { f.set_service_signing(Fixture::ServiceSigning::kOtherSigner); }, untouched,
       {"signer", platform::kErrorAccessDenied}},
      {"the service unsigned",
       [](Fixture& f) { f.set_service_signing(Fixture::ServiceSigning::kUnsigned); }, untouched,
       {"signer", platform::kErrorAccessDenied}},
      {"the service of another version",
       [](Fixture& f) {
         // Changed before staging, so the service is listed with its new digest and signed by the
         // launcher's signer. Only its version, 1.9.9, disagrees with the manifest, which keeps
         // the launcher's.
         f.files()["kivovpn-service"] = test_fixture::WithVersion(f.files()["kivovpn-service"], {1, 9, 9});
       },
       untouched, {"signer", platform::kErrorRevisionMismatch}},
  };
  for (const Case& c : cases) {
    // Each row stages its own runtime, since the changes are made on disk and are not undone.
    Fixture fixture;
    c.before_staging(fixture);
    fixture.Stage();
    fs::path folder = fixture.folder();
    c.after_staging(fixture, folder);
    EXPECT_EQ(CheckPortableRuntime(fixture, folder), c.refusal) << c.why;
  }
}

TEST(VerifyRuntimeTree, ReportsItsCodeAsLastErrorAndClosesEverything) {
  RuntimeFolderFixture fixture;
  fixture.Stage();
  // Both the last error and `code` start as failures, so the success expected below must have been
  // written by the call.
  platform::SetLastError(platform::kErrorGenFailure);
  uint32_t code = platform::kErrorGenFailure;
  EXPECT_TRUE(VerifyRuntimeTree(fixture.folder(), fixture.manifest(), fixture.paths(), &code));
  EXPECT_EQ(code, platform::kErrorSuccess);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess);
  // Nothing stays held: the folder can be removed and the check then fails to open it.
  fs::remove_all(fixture.folder());
  // Called without a code argument, so the last error is the only place where the reason can be
  // read.
  EXPECT_FALSE(VerifyRuntimeTree(fixture.folder(), fixture.manifest(), fixture.paths()));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

  RuntimeManifest invalid = fixture.manifest();
  // The folder is already gone at this point, yet the code is not kErrorFileNotFound: the manifest
  // is judged before the folder is opened.
  invalid.ipc = 2;
  EXPECT_FALSE(VerifyRuntimeTree(fixture.folder(), invalid, fixture.paths(), &code));
  EXPECT_EQ(code, platform::kErrorInvalidName);  // no runtime folder for an invalid manifest
}

TEST(WalkRuntimeDirectory, PassesTheRuntimeFoldersOwnListingErrorOnAndDeniesBelowIt) {
  RuntimeFolderFixture fixture;
  fixture.Stage();
  // Contains paths of files only. The walk still accepts the folders that lead to them, such as
  // openvpn-dco/win10.
  ExpectedPathSet expected;
  for (const ManifestFileEntry& entry : fixture.manifest().entries) expected.insert(entry.path);
  std::vector<platform::HeldFile> held;
  uint32_t code = platform::kErrorGenFailure;
  ASSERT_TRUE(WalkRuntimeDirectory(fixture.folder(), fixture.folder(), expected, held, code));
  // The listed folders openvpn-dco, its win10 and win11, and licenses are held.
  EXPECT_EQ(held.size(), 4u);

  const fs::path missing = fixture.folder() / "missing";
  // Here the missing folder is itself the runtime folder, so the caller learns the real reason.
  EXPECT_FALSE(WalkRuntimeDirectory(missing, missing, expected, held, code));
  EXPECT_EQ(code, platform::kErrorFileNotFound);
  // The same missing folder below the runtime folder gives a plain denial, whatever made the
  // listing fail.
  EXPECT_FALSE(WalkRuntimeDirectory(fixture.folder(), missing, expected, held, code));
  EXPECT_EQ(code, platform::kErrorAccessDenied);
}

}  // namespace
}  // namespace kivovpn::runtime
