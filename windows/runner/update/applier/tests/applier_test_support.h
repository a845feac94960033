// What the applier's tests share: programs with a version block of the test's choice, and runs of
// the real applier with its exit byte read back through the exit-code table.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/security/executable_image.h"

extern char** environ;

namespace kivovpn::update::testing {

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every regular file below the folder with its content; empty when the folder is not there.
using FileTree = std::map<std::string, std::string>;
inline FileTree ReadTree(const std::filesystem::path& folder) {
  FileTree tree;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file()) {
      tree[std::filesystem::relative(entry.path(), folder).native()] = ReadAll(entry.path());
    }
  }
  return tree;
}

// Gives the folder and everything below it to `uid`, as a user's own portable folder is.
inline void ChownTree(const std::filesystem::path& folder, uint32_t uid) {
  ASSERT_EQ(::lchown(folder.c_str(), uid, uid), 0) << folder;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

// The built program at `program` with its version block replaced. A program that reads version
// blocks holds the magic in its constants too: the block is the occurrence that names the product.
inline std::string WithVersionBlock(const std::filesystem::path& program, std::string_view product,
                                    const integrity::RuntimeVersion& version) {
  std::string bytes = ReadAll(program);
  size_t at = bytes.find(platform::kVersionBlockMagic);
  while (at != std::string::npos && bytes.compare(at + 24, product.size(), product) != 0) {
    at = bytes.find(platform::kVersionBlockMagic, at + 1);
  }
  EXPECT_NE(at, std::string::npos);
  const auto block = platform::EncodeVersionBlock(
      product,
      {static_cast<uint16_t>(version.major), static_cast<uint16_t>(version.minor),
       static_cast<uint16_t>(version.patch), 0},
      platform::kImageFileTypeApplication);
  std::copy(block.begin(), block.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

inline std::string Sha256Of(const std::filesystem::path& path) {
  const std::string bytes = ReadAll(path);
  std::string hex;
  EXPECT_TRUE(integrity::Sha256HexOfBuffer(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, hex));
  return hex;
}

// Runs the program with `arguments` after argv[0] and this process's environment; the Win32 code
// its exit byte stands for, or UINT32_MAX when it did not exit normally.
inline uint32_t RunProgram(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments) {
  std::vector<std::string> storage = {program.native()};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return UINT32_MAX;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return UINT32_MAX;
  return platform::Win32FromExitByte(static_cast<uint8_t>(WEXITSTATUS(status)));
}

}  // namespace kivovpn::update::testing
