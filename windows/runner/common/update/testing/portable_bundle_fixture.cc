/*
 * Builds portable packages whose manifests, digests and signatures agree, so that a test can
 * change one thing and see that check fail. The constructor prepares two signers and a valid set
 * of files; Build derives both manifests from the contents it is given, embeds them in a freshly
 * signed launcher and returns the archive entries. WritePackage turns these into a ZIP file and
 * returns its digest. Build's steps depend on each other: the runtime manifest, then the portable
 * manifest, then the launcher that carries both.
 */
#include "windows/runner/common/update/testing/portable_bundle_fixture.h"

#include <stdexcept>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/portable_package/archive_entry_name.h"
#include "windows/runner/common/portable_package/portable_manifest.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/common/runtime/runtime_manifest_resource.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/common/update/portable_bundle_verification.h"
#include "windows/runner/common/update/portable_target.h"
#include "windows/runner/platform/security/executable_image.h"

namespace kivovpn::update::testing {
namespace {

namespace fs = std::filesystem;
using portable::testing::ZipWriterEntry;

// Large files are stored, so that a bundle holding the service is quick to write and read.
constexpr size_t kStoreAbove = 1 << 20;
// The upper 16 bits of a ZIP entry's external attributes hold the Unix mode. Octal 0100755 is
// 0x81ED, a regular file its owner may run, and the shift gives 0x81ED0000.
constexpr uint32_t kProgramAttributes = 0100755u << 16;
constexpr uint32_t kDataAttributes = 0100644u << 16;

std::string Sha256(std::span<const uint8_t> bytes) {
  std::string hex;
  if (!integrity::Sha256HexOfBuffer(bytes, hex)) throw std::runtime_error("hash failed");
  return hex;
}

bool IsElf(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
         bytes[3] == 'F';
}

}  // namespace

PortableBundleFixture::PortableBundleFixture()
    : signer_(root_.path() / "signing", "KivoVPN Test"),
      other_signer_(root_.path() / "other-signing", "Other Maker"),
      unsigned_program_(runtime::test_fixture::ReadWholeFile(KIVOVPN_BUNDLE_TEST_PROGRAM)) {
  // Both anchors are installed, so a program signed by the other maker has a valid chain and can
  // fail on the publisher alone.
  signer_.InstallAnchor(paths());
  other_signer_.InstallAnchor(paths());
  version_ = runtime::test_fixture::VersionOf(unsigned_program_);
  // Needs `signer_` and `root_` ready. The one signed copy is reused below for several names,
  // which saves signing each of them.
  program_ = Signed(unsigned_program_);

  // The runtime's files: the real service, programs for its libraries, texts for the rest.
  FileMap& files = valid_.files;
  for (const std::string_view name : runtime::kExpectedRuntimeFiles) {
    const std::string path(name);
    // Each ".so" name has to hold a real signed image, because the extension alone brings it under
    // the image and signature tests.
    if (path.ends_with(".so")) {
      files[path] = program_;
    } else if (path != "kivovpn-service") {
      files[path] = portable::testing::Bytes("contents of " + path + "\n");
    }
  }
  files["kivovpn-service"] = Signed(runtime::test_fixture::BuiltProgram());
  files["licenses/LICENSE-openssl.txt"] = portable::testing::Bytes("Apache License 2.0\n");

  // The client's own files.
  files["kivovpn_windows"] = program_;
  files["kivovpn-update"] = program_;
  files["kivovpn_engine.so"] = program_;
  // The same program serves as the application module, which must pass the ELF header test as well
  // as the signature test.
  files["data/app.so"] = program_;
  files["kivovpn_tray.ico"] = portable::testing::Bytes("icon bytes");
  files["README-PORTABLE.txt"] = portable::testing::Bytes("How to use the portable folder.\n");
  files[std::string(kPortableMarkerName)] = portable::testing::Bytes(kPortableMarkerText);
}

std::vector<uint8_t> PortableBundleFixture::Signed(std::span<const uint8_t> content) const {
  return runtime::test_fixture::SignedCopy(
      root_.path() / "staging" / std::to_string(signed_files_++), content, signer_);
}

std::vector<uint8_t> PortableBundleFixture::SignedByOther(std::span<const uint8_t> content) const {
  return runtime::test_fixture::SignedCopy(
      root_.path() / "staging" / std::to_string(signed_files_++), content, other_signer_);
}

std::vector<ZipWriterEntry> PortableBundleFixture::Build(const BundleContents& contents) const {
  // The runtime manifest names every runtime file the bundle holds; its text ships beside.
  std::string runtime_text = std::string(runtime::kManifestHeaderLine) +
                             "\nversion=" + integrity::FormatVersion(version_) + "\n" +
                             std::string(runtime::kManifestIpcLine) + "\n";
  // Works on a copy, since the generated manifest and launcher are added to it and the caller's
  // contents must stay as given.
  FileMap files = contents.files;
  for (const std::string_view name : runtime::kExpectedRuntimeFiles) {
    const auto it = files.find(std::string(name));
    // A file the test has taken out is left out of the runtime manifest too, instead of being
    // listed with no content to hash.
    if (it == files.end()) continue;
    runtime_text += "file=" + std::to_string(it->second.size()) + "\t" + Sha256(it->second) + "\t" +
                    it->first + "\n";
  }
  const std::string licence = "licenses/LICENSE-openssl.txt";
  if (const auto it = files.find(licence); it != files.end()) {
    runtime_text += "file=" + std::to_string(it->second.size()) + "\t" + Sha256(it->second) + "\t" +
                    licence + "\n";
  }
  // Replaces any text the caller supplied under this name, so the shipped copy equals the one
  // embedded in the launcher.
  files[std::string(kPortableRuntimeManifestName)] = portable::testing::Bytes(runtime_text);

  std::string portable_text = std::string(portable::kPortableManifestHeaderLine) +
                              "\nversion=" + integrity::FormatVersion(version_) + "\n" +
                              std::string(portable::kPortableManifestExcludeLine) + "\n";
  // Starts with entries that have no file in the bundle. If a name is also in `files`, the loop
  // below overwrites it with the real content.
  FileMap listed = contents.listed_only;
  for (const auto& [name, content] : files) {
    // Names in `unlisted` still go into the archive but not into the manifest, which gives a tree
    // with a file that no entry covers.
    if (!portable::IsPortableBundleName(name) && !contents.unlisted.contains(name)) {
      listed[name] = content;
    }
  }
  for (const auto& [name, content] : listed) {
    portable_text +=
        "file=" + std::to_string(content.size()) + "\t" + Sha256(content) + "\t" + name + "\n";
  }

  const std::string resource = std::string(platform::kResourceSectionPrefix);
  // Both sections are added before signing, since a change to the program afterwards would no
  // longer match its signature.
  const std::vector<uint8_t> launcher = runtime::test_fixture::WithAddedSection(
      runtime::test_fixture::WithAddedSection(
          unsigned_program_, resource + std::to_string(runtime::kRuntimeManifestResourceId),
          portable::testing::Bytes(runtime_text)),
      resource + std::to_string(portable::kPortableManifestResourceId),
      portable::testing::Bytes(portable_text));
  // Added after the portable manifest is written, because the launcher contains that manifest and
  // its digest cannot appear inside it.
  files[std::string(kRuntimeLauncherName)] = Signed(launcher);

  std::vector<ZipWriterEntry> entries = {portable::testing::Folder("KivoVPN/")};
  for (const auto& [name, content] : files) {
    ZipWriterEntry entry;
    entry.name = "KivoVPN/" + name;
    entry.data = content;
    // Method 0 stores and 8 deflates. A file of exactly 1048576 bytes is still deflated; one byte
    // more and it is stored.
    entry.method = content.size() > kStoreAbove ? 0 : 8;
    // The mode follows the content, not the name, so each ELF file is marked as runnable,
    // libraries included.
    entry.external_attributes = IsElf(content) ? kProgramAttributes : kDataAttributes;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string PortableBundleFixture::WritePackage(const std::vector<ZipWriterEntry>& entries,
                                                const fs::path& path) const {
  const std::vector<uint8_t> archive = portable::testing::BuildZip(entries);
  runtime::test_fixture::WriteTestFile(path, archive);
  // The digest covers the archive bytes as written, so it can serve as the expected SHA-256 when
  // the package is extracted.
  return Sha256(archive);
}

}  // namespace kivovpn::update::testing
