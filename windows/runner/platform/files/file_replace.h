// Files of the per-user folders written safely: a new file written whole and flushed under a
// temporary name, then moved over its destination atomically; removal and bounded reading beside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

enum class FileOperation { kReplace, kRemove };

// A test hook called before each replace or remove: a non-zero Win32 code fails the operation with
// that code before anything is touched; 0 lets it run.
using FileFaultHook =
    std::function<uint32_t(FileOperation operation, const std::filesystem::path& path)>;

class FileReplace {
 public:
  FileReplace() = default;
  explicit FileReplace(FileFaultHook fault_hook) : fault_hook_(std::move(fault_hook)) {}

  // Creates the folder and every missing ancestor (mode 0700, as the calling thread's user).
  uint32_t CreateDirectories(const std::filesystem::path& folder) const;
  // Creates a new file for writing (mode 0600); kErrorFileExists when the name is taken.
  uint32_t CreateNew(const std::filesystem::path& path, UniqueHandle& file) const;
  // One write call; `written` is how much the file took.
  uint32_t Write(const UniqueHandle& file, std::span<const uint8_t> data, size_t& written) const;
  // Flushes the file's data to the disk.
  uint32_t Flush(const UniqueHandle& file) const;
  // Moves `from` over `to` (same folder) atomically, then flushes the folder.
  uint32_t Replace(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Removes a file (not a folder); kErrorFileNotFound / kErrorPathNotFound when it is not there.
  uint32_t Remove(const std::filesystem::path& path) const;

  // Opens an existing regular file for reading without blocking on a special file; a non-regular
  // object fails with kErrorAccessDenied.
  uint32_t OpenForRead(const std::filesystem::path& path, UniqueHandle& file) const;
  uint32_t Size(const UniqueHandle& file, uint64_t& size) const;
  // One read of up to out.size() bytes from the start; `got` is how much came.
  uint32_t Read(const UniqueHandle& file, std::span<uint8_t> out, size_t& got) const;

 private:
  FileFaultHook fault_hook_;
};

}  // namespace kivovpn::platform
