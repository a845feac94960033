/*
 * Checks when an update package counts as extracted, what ends up on disk, and which failure is
 * reported when several apply. The tests hand zip bytes to Stage, which writes them beside an
 * empty folder and returns their digest, and then call Extract, which runs the extraction into
 * that folder. Stage has to come first, because it sets the two paths that Extract uses. A wrong
 * digest takes precedence over an archive fault, a data fault and a folder that is not empty.
 * Files already written when a fault is found stay for the caller to discard.
 */
#include "windows/runner/common/update/portable_archive_extraction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/portable_package/testing/archive_cases.h"
#include "windows/runner/common/portable_package/testing/zip_writer.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using portable::testing::BuildZip;
using portable::testing::File;
using portable::testing::Folder;
using portable::testing::ZipWriterEntry;

std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// symlink_status reads the entry itself, so a link in place of a file would not pass with its
// target's mode.
uint32_t ModeOf(const fs::path& path) {
  return static_cast<uint32_t>(fs::symlink_status(path).permissions());
}

class ExtractionTest : public ::testing::Test {
 protected:
  // Writes the package and an empty destination folder for it; the package's digest is returned.
  std::string Stage(const std::vector<uint8_t>& archive, const std::string& name) {
    package_ = root_.path() / (name + ".zip");
    // The stream is a temporary that closes at the end of the statement, so the whole package is
    // on disk before Extract opens it.
    std::ofstream(package_, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
    destination_ = root_.path() / name;
    fs::create_directory(destination_);
    std::string digest;
    // The digest comes from the bytes in memory and not from the file, so a package written short
    // shows up as a mismatch.
    EXPECT_TRUE(integrity::Sha256HexOfBuffer(archive, digest));
    return digest;
  }

  // Opens the package anew on each call, so one staged package can be tried with several digests.
  // The destination is not reset here: what an earlier call wrote is still in it.
  bool Extract(std::string_view digest, UpdateFailure& failure) {
    const platform::HeldFile package =
        platform::HeldFile::Open(package_, platform::HeldKind::kRegularFile);
    EXPECT_TRUE(package.IsOpen());
    return ExtractPortableArchive(package, digest, destination_, &failure);
  }

  platform::TempRoot root_;
  fs::path package_;
  fs::path destination_;
};

// Goes through the fault's class, because the reported code names the class and not the single
// fault.
std::string_view ExpectedCode(portable::ZipFault fault) {
  switch (portable::ClassOf(fault)) {
    case portable::ZipFaultClass::kTooLarge:
      return kCodeArchiveTooLarge;
    case portable::ZipFaultClass::kUnsafe:
      return kCodeArchiveUnsafe;
    case portable::ZipFaultClass::kInvalid:
      return kCodeArchiveInvalid;
    default:
      return "";
  }
}

TEST_F(ExtractionTest, JudgesEveryCaseOfTheTableAndWritesNothingForARefusedArchive) {
  int index = 0;
  for (const portable::testing::ArchiveCase& c : portable::testing::PortableArchiveCases()) {
    // The running number gives each case its own package and folder, so no case sees another's
    // files.
    const std::string digest = Stage(c.archive, "case" + std::to_string(index++));
    UpdateFailure failure;
    const bool extracted = Extract(digest, failure);
    EXPECT_EQ(extracted, c.fault == portable::ZipFault::kNone) << c.label;
    if (c.fault == portable::ZipFault::kNone) {
      EXPECT_TRUE(failure.ok()) << c.label << ": " << failure.code;
      EXPECT_TRUE(fs::is_regular_file(destination_ / "data/app.so")) << c.label;
    } else {
      // The whole failure is compared, so the stage and the three zeros are held as firmly as the
      // code.
      EXPECT_EQ(failure, (UpdateFailure{std::string(ExpectedCode(c.fault)),
                                        std::string(kStagePortableArchive), 0, 0, 0}))
          << c.label;
      EXPECT_TRUE(fs::is_empty(destination_)) << c.label;
      // Not the announced package: that is what is reported.
      EXPECT_FALSE(Extract(std::string(64, 'a'), failure)) << c.label;
      EXPECT_EQ(failure.code, kCodeHashMismatch) << c.label;
    }
  }
}

// Entry names lose their leading folder on the way: KivoVPN/bin/tool lands at bin/tool below the
// destination.
TEST_F(ExtractionTest, WritesEveryEntryWithItsFoldersAndModes) {
  ZipWriterEntry stored = File("KivoVPN/readme.txt", "stored text\n");
  stored.method = 0;
  ZipWriterEntry program = File("KivoVPN/bin/tool", std::string(100000, 'p') + "end");
  // The upper 16 bits of a zip entry's external attributes hold the Unix mode, here a regular file
  // with 0755. Group and others get nothing from it: the file is expected with 0700 below.
  program.external_attributes = 0100755u << 16;
  program.descriptor = portable::testing::DescriptorForm::kUnsigned;
  ZipWriterEntry empty = File("KivoVPN/data/empty.txt", "");
  empty.method = 0;
  // Stored, so that its data spans several reads of the package.
  std::string big_content;
  // Counts 0;1;2; and so on up to at least 2,621,440 bytes (2.5 MiB). The running numbers expose a
  // block that is repeated or swapped, which a single repeated letter would hide.
  for (int i = 0; big_content.size() < 2621440; ++i) big_content += std::to_string(i) + ";";
  ZipWriterEntry big = File("KivoVPN/data/big.bin", big_content);
  big.method = 0;
  // The data is met in the package's order, whatever order the directory lists the entries in.
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    portable::testing::ZipWriterOptions options;
    options.reversed_directory = reversed;
    const std::string digest = Stage(
        BuildZip({Folder("KivoVPN/"), Folder("KivoVPN/data/deep/"), stored, program, big, empty},
                 options),
        reversed ? "reversed" : "good");
    UpdateFailure failure;
    // Success must clear a failure left from an earlier call, so this code has to be gone
    // afterwards.
    failure.code = "stale";
    ASSERT_TRUE(Extract(digest, failure));
    EXPECT_EQ(failure, UpdateFailure{});
    EXPECT_EQ(Content(destination_ / "readme.txt"), "stored text\n");
    EXPECT_EQ(Content(destination_ / "bin/tool"), std::string(100000, 'p') + "end");
    EXPECT_EQ(Content(destination_ / "data/empty.txt"), "");
    EXPECT_EQ(Content(destination_ / "data/big.bin"), big_content);
    // This folder holds no file, so its own entry must have made it. The folder bin is the
    // reverse: it has no entry and comes from the path of bin/tool.
    EXPECT_TRUE(fs::is_directory(destination_ / "data/deep"));
    EXPECT_EQ(ModeOf(destination_ / "bin/tool"), 0700u);
    EXPECT_EQ(ModeOf(destination_ / "readme.txt"), 0600u);
    EXPECT_EQ(ModeOf(destination_ / "bin"), 0700u);
  }
}

TEST_F(ExtractionTest, ReportsAnotherDigestFirstAndTestsTheDestinationBeforeWriting) {
  const std::vector<uint8_t> archive = BuildZip({File("KivoVPN/a.txt", "alpha")});
  const std::string digest = Stage(archive, "target");
  UpdateFailure failure;
  EXPECT_FALSE(Extract(std::string(64, '0'), failure));
  EXPECT_EQ(failure, (UpdateFailure{"update_hash_mismatch", "portable_hash", 0, 0, 0}));
  // The entries are written as the package is hashed; the caller discards them.
  EXPECT_EQ(Content(destination_ / "a.txt"), "alpha");
  // Empties the folder, so that the file added next is the one thing wrong with the destination.
  fs::remove(destination_ / "a.txt");

  std::ofstream(destination_ / "left-over") << "x";
  // Two faults at once: the folder has content and the digest is wrong. The digest is reported;
  // the next call, with the right digest, brings out the folder.
  EXPECT_FALSE(Extract(std::string(64, 'c'), failure));
  EXPECT_EQ(failure.code, "update_hash_mismatch");
  EXPECT_FALSE(Extract(digest, failure));
  EXPECT_EQ(failure, (UpdateFailure{"update_archive_extract_failed", "portable_extract", 5, 0, 0}));
  EXPECT_EQ(Content(destination_ / "left-over"), "x");
  EXPECT_FALSE(fs::exists(destination_ / "a.txt"));

  // A link to an empty folder is not a real folder; nothing is written through it.
  fs::create_directory(root_.path() / "elsewhere");
  fs::remove(destination_ / "left-over");
  // fs::remove takes a folder only when it is empty, so left-over had to go first. The link then
  // stands at the very path Extract uses.
  fs::remove(destination_);
  fs::create_directory_symlink(root_.path() / "elsewhere", destination_);
  EXPECT_FALSE(Extract(digest, failure));
  EXPECT_EQ(failure.windows_error, platform::kErrorAccessDenied);
  EXPECT_TRUE(fs::is_empty(root_.path() / "elsewhere"));

  // An empty package fails the digest step even with the digest of no bytes.
  std::ofstream(package_, std::ios::trunc).close();
  EXPECT_FALSE(
      Extract("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", failure));
  EXPECT_EQ(failure.code, "update_hash_mismatch");
}

TEST_F(ExtractionTest, DataFaultsFoundWhileWritingLeaveEarlierFilesForTheCaller) {
  const struct {
    const char* label;
    void (*change)(ZipWriterEntry&);
  } cases[] = {
      {"declared CRC-32 of a stored entry",
       [](ZipWriterEntry& e) {
         // Stored, so the data is copied as it is and the CRC-32 alone contradicts it.
         e.method = 0;
         e.declared_crc = 0x12345678;
       }},
      {"declared CRC-32 of a deflated entry", [](ZipWriterEntry& e) { e.declared_crc = 1; }},
      {"deflate stream that ends early",
       [](ZipWriterEntry& e) {
         e.trailing_data = {0, 0, 0};
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The faulty entry comes last in the package, so the two small files are complete on disk when
    // it fails.
    ZipWriterEntry last = File("KivoVPN/z/last.bin", std::string(70000, 'z'));
    c.change(last);
    const std::string digest = Stage(
        BuildZip({File("KivoVPN/first.txt", "first"), File("KivoVPN/second.txt", "second"), last}),
        "fault" + std::to_string(index++));
    UpdateFailure failure;
    EXPECT_FALSE(Extract(digest, failure)) << c.label;
    EXPECT_EQ(failure, (UpdateFailure{"update_archive_invalid", "portable_extract", 0, 0, 0}))
        << c.label;
    EXPECT_EQ(Content(destination_ / "first.txt"), "first") << c.label;
    EXPECT_EQ(Content(destination_ / "second.txt"), "second") << c.label;
    // Found while the package is read, the fault gives way to a digest that is not the announced.
    fs::remove_all(destination_);
    // A folder with content would be refused before any entry is written, so it is made empty
    // again for the data fault to be met a second time.
    fs::create_directory(destination_);
    EXPECT_FALSE(Extract(std::string(64, 'b'), failure)) << c.label;
    EXPECT_EQ(failure, (UpdateFailure{"update_hash_mismatch", "portable_hash", 0, 0, 0}))
        << c.label;
  }
}

}  // namespace
}  // namespace kivovpn::update
