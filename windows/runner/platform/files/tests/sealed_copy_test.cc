/*
 * Exercises SealedCopy on real files under a temporary root. A copy is made from a held regular
 * file and read back both through its path and through a held file of its own. One test then tries
 * to change the copy with system calls and compares the content again; the other passes sources
 * and names that Make must refuse with a code and a text.
 */
#include "windows/runner/platform/files/sealed_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The copy keeps the bytes it was made with: the source changing afterwards, and every way of
// changing the copy itself (even through a descriptor opened for writing by its path), leave them.
TEST(SealedCopyTest, TheCopyKeepsTheBytesItWasMadeWith) {
  TempRoot root;
  const fs::path source = root.path() / "program";
  // The unnamed stream closes at the end of the statement, so all 200003 bytes are in the file
  // before it is opened and copied.
  std::ofstream(source, std::ios::binary) << std::string(200000, 'a') << "end";
  const HeldFile held = HeldFile::Open(source, HeldKind::kRegularFile);
  SealFailure failure;
  const std::optional<SealedCopy> copy = SealedCopy::Make(held, "program", failure);
  ASSERT_TRUE(copy) << failure.what;
  std::ofstream(source, std::ios::binary | std::ios::app) << "more";

  const std::string expected = std::string(200000, 'a') + "end";
  EXPECT_EQ(ReadAll(copy->ProcessPath()), expected);
  const HeldFile read = copy->Read();
  ASSERT_TRUE(read.IsOpen());
  std::array<uint8_t, 3> tail{};
  ASSERT_TRUE(read.ReadAt(expected.size() - 3, tail));
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "end");

  // Opening for writing must succeed, so that the refusals below come from the seals and not from
  // a read-only descriptor.
  const int writable = ::open(copy->ProcessPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writable, 0);
  EXPECT_EQ(::pwrite(writable, "b", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::write(writable, "b", 1), -1);
  EXPECT_EQ(::ftruncate(writable, 1), -1);
  // The copy is 200003 bytes long, so the call above tries to shrink it and this one to grow it to
  // 1048576.
  EXPECT_EQ(::ftruncate(writable, 1 << 20), -1);
  EXPECT_EQ(::fcntl(writable, F_ADD_SEALS, 0), -1);  // no seal may be lifted or added
  ::close(writable);
  EXPECT_EQ(ReadAll(copy->ProcessPath()), expected);
}

TEST(SealedCopyTest, AFolderOrAClosedSourceOrANameWithASlashIsRefused) {
  TempRoot root;
  const fs::path source = root.path() / "program";
  std::ofstream(source) << "x";
  struct Case {
    const char* what;
    HeldFile source;
    std::string name;
    uint32_t code;
  };
  // Each row has one thing wrong, so the code shows which check refused: the slash row has a good
  // source, the others a good name.
  Case cases[] = {
      {"folder", HeldFile::Open(root.path(), HeldKind::kDirectory), "program", kErrorInvalidHandle},
      {"closed", HeldFile(), "program", kErrorInvalidHandle},
      {"slash", HeldFile::Open(source, HeldKind::kRegularFile), "a/b", kErrorInvalidName},
  };
  for (const Case& c : cases) {
    SealFailure failure;
    EXPECT_FALSE(SealedCopy::Make(c.source, c.name, failure)) << c.what;
    EXPECT_EQ(failure.code, c.code) << c.what;
    EXPECT_FALSE(failure.what.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::platform
