/*
 * Puts complete portable bundles through build, extraction and verification against a version, a
 * signer and the manifests they carry. The first test keeps one fixture and changes a copy of its
 * valid contents for each row, so an expected failure comes from that row's change. The second
 * passes the file list directly and checks how listed files are paired with those present, with no
 * signatures involved. The last pins how the extension of a file name is found.
 */
#include "windows/runner/common/update/portable_bundle_verification.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/common/update/portable_archive_extraction.h"
#include "windows/runner/common/update/testing/portable_bundle_fixture.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using portable::testing::Bytes;
using testing::BundleContents;
using testing::PortableBundleFixture;

// The package built from the contents, extracted into a fresh folder "KivoVPN" below `folder`.
fs::path Extracted(const PortableBundleFixture& fixture, const BundleContents& contents,
                   const fs::path& folder) {
  // The package lies beside the KivoVPN folder and not in it, since extraction wants an empty
  // destination.
  fs::create_directories(folder / "KivoVPN");
  const std::string digest = fixture.WritePackage(fixture.Build(contents), folder / "package.zip");
  const platform::HeldFile package =
      platform::HeldFile::Open(folder / "package.zip", platform::HeldKind::kRegularFile);
  UpdateFailure failure;
  // A failure here is recorded but does not stop the test, so a verification failure that follows
  // may only be its echo.
  EXPECT_TRUE(ExtractPortableArchive(package, digest, folder / "KivoVPN", &failure))
      << failure.code;
  return folder / "KivoVPN";
}

TEST(VerifyPortableBundle, AcceptsTheBuiltBundleAndNamesEachViolation) {
  const PortableBundleFixture fixture;
  const integrity::RuntimeVersion version = fixture.version();
  integrity::RuntimeVersion next = version;
  ++next.patch;
  std::vector<uint8_t> foreign_module = fixture.UnsignedProgram();
  // Byte 18 starts the machine field of the ELF header, stored low byte first, and 183 fits in
  // that one byte.
  foreign_module[18] = 183;  // EM_AARCH64
  // Signed only after the change, so the signature covers the altered header and the machine is
  // the one thing wrong.
  foreign_module = fixture.Signed(foreign_module);

  struct Row {
    std::string label;
    std::function<void(BundleContents&)> change;
    UpdateFailure expected;
  };
  // Where a row breaks two rules, the expected code shows which is judged first: the script in
  // place of kivovpn-update is unsigned as well, yet its missing ELF mark is reported. The marker
  // is 19 characters and a line feed, 20 bytes; the carriage return makes it 21. A missing marker
  // counts as a bad target, while the other missing files are a manifest fault.
  const Row rows[] = {
      {"the valid bundle", [](BundleContents&) {}, {}},
      {"a signed program of another version in a subfolder is no program",
       [&](BundleContents& s) {
         // The version rule goes by the program's place in the bundle: the same content as
         // kivovpn_windows at the top level is refused further down.
         s.files["tools/kivovpn-update"] =
             fixture.Signed(runtime::test_fixture::WithVersion(fixture.UnsignedProgram(), next));
       },
       {}},
      {"an extra file the portable manifest does not list",
       [](BundleContents& s) {
         s.files["docs/extra.txt"] = Bytes("extra");
         // Keeps Build from adding the file to the portable manifest, which would make it an
         // ordinary listed file.
         s.unlisted.insert("docs/extra.txt");
       },
       {"update_portable_manifest_invalid", "portable_manifest", 0, 0, 0}},
      {"a listed file missing",
       [](BundleContents& s) { s.listed_only["docs/notes.txt"] = Bytes("notes"); },
       {"update_portable_manifest_invalid", "portable_manifest", 0, 0, 0}},
      {"a required file missing",
       [](BundleContents& s) { s.files.erase("kivovpn_tray.ico"); },
       {"update_portable_manifest_invalid", "portable_manifest", 0, 0, 0}},
      {"a runtime file missing",
       [](BundleContents& s) { s.files.erase("wireguard_notice.md"); },
       {"update_portable_manifest_invalid", "portable_manifest", 13, 0, 0}},
      {"a program signed by another signer",
       [&](BundleContents& s) {
         // This signer is trusted too, so the signature holds and the failure is the signer's
         // subject, which is not the one passed to the verification.
         s.files["kivovpn-update"] = fixture.SignedByOther(fixture.UnsignedProgram());
       },
       {"update_publisher_mismatch", "portable_bundle", 0, 0, 0}},
      {"a program of another version",
       [&](BundleContents& s) {
         s.files["kivovpn_windows"] =
             fixture.Signed(runtime::test_fixture::WithVersion(fixture.UnsignedProgram(), next));
       },
       {"update_package_version_mismatch", "portable_bundle", 0, 0, 0}},
      {"an unsigned library",
       [&](BundleContents& s) { s.files["kivovpn_engine.so"] = fixture.UnsignedProgram(); },
       {"update_signature_invalid", "portable_bundle", 0, 0, -2146762496}},
      {"an unsigned program without the ELF mark",
       [](BundleContents& s) { s.files["kivovpn-update"] = Bytes("#!/bin/sh\n"); },
       {"update_package_architecture_mismatch", "portable_bundle", 0, 0, 0}},
      {"an application module for another machine",
       [&](BundleContents& s) { s.files["data/app.so"] = foreign_module; },
       {"update_package_architecture_mismatch", "portable_bundle", 0, 0, 0}},
      {"a marker of 21 bytes",
       [](BundleContents& s) { s.files["kivovpn.portable"] = Bytes("KivoVPN portable v1\r\n"); },
       {"update_portable_target_invalid", "portable_bundle", 0, 0, 0}},
      {"no marker",
       [](BundleContents& s) { s.files.erase("kivovpn.portable"); },
       {"update_portable_target_invalid", "portable_bundle", 0, 0, 0}},
  };
  int index = 0;
  for (const Row& row : rows) {
    // Each row starts from a fresh copy, so changes do not add up.
    BundleContents contents = fixture.valid();
    row.change(contents);
    const fs::path bundle =
        Extracted(fixture, contents, fixture.root().path() / ("row" + std::to_string(index++)));
    UpdateFailure failure;
    // Accepted rows must clear this code and refused rows must replace it.
    failure.code = "stale";
    EXPECT_EQ(VerifyPortableBundle(bundle, version, fixture.signer(), &failure, fixture.paths()),
              row.expected.ok())
        << row.label;
    EXPECT_EQ(failure, row.expected) << row.label << ": " << failure.code << " " << failure.stage;
  }

  // A CRC-32 that does not match its data is found only while writing, after earlier files.
  {
    // The entry is changed after Build, so manifests and signatures are right and only the
    // archive's record of the data is wrong.
    std::vector<portable::testing::ZipWriterEntry> entries = fixture.Build(fixture.valid());
    entries.back().declared_crc = 0xFFFFFFFF;  // not the CRC-32 of its data
    const fs::path folder = fixture.root().path() / "crc";
    fs::create_directories(folder / "KivoVPN");
    const std::string digest = fixture.WritePackage(entries, folder / "package.zip");
    const platform::HeldFile package =
        platform::HeldFile::Open(folder / "package.zip", platform::HeldKind::kRegularFile);
    UpdateFailure failure;
    EXPECT_FALSE(ExtractPortableArchive(package, digest, folder / "KivoVPN", &failure));
    EXPECT_EQ(failure, (UpdateFailure{"update_archive_invalid", "portable_extract", 0, 0, 0}));
    EXPECT_TRUE(fs::is_regular_file(folder / "KivoVPN/kivovpn-service"));
    // substr(8) cuts the leading KivoVPN/, which is 8 characters. Even the faulty entry leaves its
    // file, because the CRC-32 is known only after the last byte.
    EXPECT_TRUE(fs::is_regular_file(folder / "KivoVPN" / entries.back().name.substr(8)));
  }

  // The announced version must be the bundle's own.
  const fs::path bundle = Extracted(fixture, fixture.valid(), fixture.root().path() / "version");
  UpdateFailure failure;
  // The bundle agrees with itself; the version asked for is one patch ahead of it.
  EXPECT_FALSE(VerifyPortableBundle(bundle, next, fixture.signer(), &failure, fixture.paths()));
  EXPECT_EQ(failure.code, "update_package_version_mismatch");
}

TEST(VerifyStagedTree, MatchesEachListedFileOnce) {
  const platform::TempRoot root;
  const fs::path bundle = root.path() / "KivoVPN";
  runtime::test_fixture::WriteTestFile(bundle / "a.txt", "alpha");
  // This file and the launcher on the next line are absent from the list passed below, and the
  // tree still passes: they need no entry.
  runtime::test_fixture::WriteTestFile(bundle / "README-PORTABLE.txt", "readme");
  runtime::test_fixture::WriteTestFile(bundle / "kivovpn-runtime", "launcher");
  // Size and digest are those of the text alpha. The name differs from the file's in case and
  // still matches.
  const runtime::ManifestFileEntry alpha{
      "A.TXT", 5, "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8"};
  // There is no b.txt. The entry brings the list to two, as many as the files that need one once
  // A.txt is added, so comparing counts would not find the fault.
  const runtime::ManifestFileEntry beta{
      "b.txt", 4, "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8"};
  UpdateFailure failure;
  EXPECT_TRUE(VerifyStagedTree(bundle, {alpha}, &failure)) << failure.code;

  // A second name differing only in case cannot stand in for another listed file.
  runtime::test_fixture::WriteTestFile(bundle / "A.txt", "alpha");
  EXPECT_FALSE(VerifyStagedTree(bundle, {alpha, beta}, &failure));
  EXPECT_EQ(failure,
            (UpdateFailure{"update_portable_manifest_invalid", "portable_manifest", 0, 0, 0}));
  fs::remove(bundle / "A.txt");

  // Now a.txt is present but not listed; in the next call one file faces two equal entries and can
  // satisfy only one.
  EXPECT_FALSE(VerifyStagedTree(bundle, {}, &failure));
  EXPECT_FALSE(VerifyStagedTree(bundle, {alpha, alpha}, &failure));
  runtime::ManifestFileEntry wrong_size = alpha;
  // The file has 5 bytes and its digest still agrees, so the size must be compared for itself.
  wrong_size.size = 6;
  EXPECT_FALSE(VerifyStagedTree(bundle, {wrong_size}, &failure));
  runtime::ManifestFileEntry wrong_digest = alpha;
  // The true digest starts with 8, so one digit changes and the length stays.
  wrong_digest.sha256[0] = '0';
  EXPECT_FALSE(VerifyStagedTree(bundle, {wrong_digest}, &failure));
}

TEST(FileExtension, TakesTheLastDotUnlessItLeads) {
  EXPECT_EQ(FileExtension("app.so"), ".so");
  EXPECT_EQ(FileExtension("archive.tar.gz"), ".gz");
  // A final dot with nothing after it still counts, and the extension is the dot alone.
  EXPECT_EQ(FileExtension("name."), ".");
  EXPECT_EQ(FileExtension(".profile"), "");
  EXPECT_EQ(FileExtension("kivovpn-update"), "");
  EXPECT_EQ(FileExtension("."), "");
  // The last dot does not lead here, so this name is an exception to the rule and not a case of
  // it.
  EXPECT_EQ(FileExtension(".."), "");
}

}  // namespace
}  // namespace kivovpn::update
