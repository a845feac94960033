/*
 * Checks LoadRuntimeManifestResource, which reads a runtime manifest out of a launcher program,
 * either by path or through a file already held open. A fixture stages a launcher that carries a
 * known manifest, and the loaded result is compared with the fixture's own. The refusal table then
 * builds one bad launcher per case and expects a failure return, a matching error code in both the
 * output parameter and the last error, and an unchanged manifest.
 */
#include "windows/runner/common/runtime/runtime_manifest_resource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/runtime/portable_runtime_folder.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {
namespace {

namespace fs = std::filesystem;
using test_fixture::BuiltProgram;
using test_fixture::RuntimeFolderFixture;
using test_fixture::WithAddedSection;
using test_fixture::WriteTestFile;

// The refusal cases below put their payloads in a section of this name, added to a program built
// without a manifest.
const std::string kManifestSection = ".kivovpn.rcdata.300";

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(LoadRuntimeManifestResource, ReadsTheManifestTheLauncherCarries) {
  RuntimeFolderFixture fixture;
  fixture.Stage();
  RuntimeManifest manifest;
  // Starts as a failure, so the check for success passes just when the loader has written the
  // code.
  uint32_t code = platform::kErrorGenFailure;
  ASSERT_TRUE(LoadRuntimeManifestResource(fixture.launcher(), &manifest, &code));
  EXPECT_EQ(code, platform::kErrorSuccess);
  EXPECT_EQ(manifest.digest, fixture.manifest().digest);
  EXPECT_EQ(manifest.entries.size(), fixture.files().size());

  // The runtime folder is named by the version and the SHA-256 of the resource text.
  std::string digest;
  // Hashed here from the raw text, so the expected folder name does not lean on the digest the
  // loader computed.
  ASSERT_TRUE(integrity::Sha256HexOfBuffer(Bytes(fixture.manifest_text()), digest));
  EXPECT_EQ(GetPortableRuntimeFolder(manifest, fixture.paths()),
            fixture.paths().ProgramFiles() / "KivoVPN Runtime" /
                (integrity::FormatVersion(manifest.version) + "-" + digest));
}

TEST(LoadRuntimeManifestResource, ReadsAHeldLauncherNotWhatWasPutUnderItsNameSince) {
  RuntimeFolderFixture fixture;
  fixture.Stage();
  integrity::OpenedFile held;
  // Must come before the rename: the open file stays bound to the original launcher, whatever its
  // name points to later.
  ASSERT_TRUE(integrity::OpenRegularFile(held, fixture.launcher(), /*lock_folders=*/true));

  // A program without the manifest renamed over the held launcher's name: by path it is refused.
  const fs::path swapped = fixture.launcher().parent_path() / "swapped";
  WriteTestFile(swapped, BuiltProgram());
  fs::rename(swapped, fixture.launcher());
  RuntimeManifest manifest;
  EXPECT_FALSE(LoadRuntimeManifestResource(fixture.launcher(), &manifest));

  uint32_t code = platform::kErrorGenFailure;
  ASSERT_TRUE(LoadRuntimeManifestResource(held, &manifest, &code));
  EXPECT_EQ(code, platform::kErrorSuccess);
  EXPECT_EQ(manifest.digest, fixture.manifest().digest);

  // Not opened at all, so there is nothing to read: the refusal is access denied, not invalid
  // data.
  integrity::OpenedFile closed;
  EXPECT_FALSE(LoadRuntimeManifestResource(closed, &manifest, &code));
  EXPECT_EQ(code, platform::kErrorAccessDenied);
}

TEST(LoadRuntimeManifestResource, RefusesWhatIsNotASignedLaunchersManifest) {
  RuntimeFolderFixture fixture;
  fixture.Stage();
  const fs::path folder = fixture.root().path() / "launchers";
  const std::vector<uint8_t> valid = Bytes(fixture.manifest_text());
  const std::vector<uint8_t> oversized(kMaxManifestBytes + 1, 'x');

  struct Case {
    std::string why;
    // Runs when the case's turn comes, and the order counts: the hard link gives the staged
    // launcher itself a second name, so the symbolic link case has to come first to be refused for
    // the link alone.
    std::function<fs::path()> make;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return folder / "missing"; }, platform::kErrorAccessDenied},
      {"reached through a link",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(fixture.launcher(), folder / "link");
         return folder / "link";
       },
       platform::kErrorAccessDenied},
      {"with a second name",
       [&] {
         fs::create_directories(folder);
         fs::create_hard_link(fixture.launcher(), folder / "second");
         return folder / "second";
       },
       platform::kErrorAccessDenied},
      {"not an executable image",
       [&] {
         // The text is a valid manifest but not inside a program, which is why the code is bad
         // format rather than invalid data.
         WriteTestFile(folder / "text", fixture.manifest_text());
         return folder / "text";
       },
       platform::kErrorBadExeFormat},
      {"without the resource",
       [&] {
         WriteTestFile(folder / "plain", BuiltProgram());
         return folder / "plain";
       },
       platform::kErrorInvalidData},
      {"with an empty resource",
       [&] {
         WriteTestFile(folder / "empty",
                       WithAddedSection(BuiltProgram(), kManifestSection, {}));
         return folder / "empty";
       },
       platform::kErrorInvalidData},
      {"with an oversized resource",
       [&] {
         WriteTestFile(folder / "oversized",
                       WithAddedSection(BuiltProgram(), kManifestSection, oversized));
         return folder / "oversized";
       },
       platform::kErrorInvalidData},
      {"with a manifest that does not parse",
       [&] {
         const std::vector<uint8_t> cut(valid.begin(), valid.end() - 1);  // final line feed gone
         WriteTestFile(folder / "cut", WithAddedSection(BuiltProgram(), kManifestSection, cut));
         return folder / "cut";
       },
       platform::kErrorInvalidData},
  };
  for (const Case& c : cases) {
    const fs::path launcher = c.make();
    RuntimeManifest manifest;
    // Values a refusal must leave or replace: the digest has to survive, while the code, set to
    // success, has to be overwritten.
    manifest.digest = "untouched";
    uint32_t code = platform::kErrorSuccess;
    EXPECT_FALSE(LoadRuntimeManifestResource(launcher, &manifest, &code)) << c.why;
    EXPECT_EQ(code, c.code) << c.why;
    EXPECT_EQ(platform::GetLastError(), c.code) << c.why;
    EXPECT_EQ(manifest.digest, "untouched") << c.why;
  }
}

}  // namespace
}  // namespace kivovpn::runtime
