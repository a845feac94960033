/*
 * Carries out the steps of a safe file write, and of reading and removal, as POSIX calls that
 * answer with Win32 codes. A write runs through CreateNew, Write until all bytes are taken, Flush
 * and then Replace, which renames the file and flushes the folder. The open file lives in the
 * caller's UniqueHandle; the object itself holds only the fault hook, which Replace and Remove ask
 * first.
 */
#include "windows/runner/platform/files/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// Must run straight after the failed call, before another call can change errno.
uint32_t Fail() { return SetLastErrorFromErrno(); }

uint32_t Succeed() {
  SetLastError(kErrorSuccess);
  return kErrorSuccess;
}

// fsync needs a descriptor, so the folder is opened just for this. Fail() runs before the handle
// closes, so the close cannot disturb errno.
uint32_t FlushFolder(const std::filesystem::path& folder) {
  UniqueHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle) return Fail();
  if (::fsync(handle.Get()) != 0) return Fail();
  return Succeed();
}

// A bare name such as "a.txt" has an empty parent, and opening "" fails; "." names the same
// folder.
std::filesystem::path FolderOf(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The failure of an open or unlink of `path` from errno. A missing folder on the way is "path not
// found", as the entry's own absence is "file not found".
uint32_t FailOpen(const std::filesystem::path& path) {
  if (errno != ENOENT) return Fail();
  struct stat status {};
  // For "a/b.txt", "a" is examined: if it is there, only the file is missing.
  const uint32_t code =
      ::stat(FolderOf(path).c_str(), &status) == 0 ? kErrorFileNotFound : kErrorPathNotFound;
  SetLastError(code);
  return code;
}

}  // namespace

uint32_t FileReplace::CreateDirectories(const std::filesystem::path& folder) const {
  if (folder.empty()) return kErrorPathNotFound;
  std::filesystem::path built;
  for (const auto& part : folder) {
    // "/home/u" is built as "/", "/home", "/home/u". EEXIST is also the answer for a plain file of
    // that name; the next mkdir or the folder check after the loop then fails.
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Fail();
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return Fail();
  if (!S_ISDIR(status.st_mode)) {
    SetLastError(kErrorPathNotFound);
    return kErrorPathNotFound;
  }
  return Succeed();
}

uint32_t FileReplace::CreateNew(const std::filesystem::path& path, UniqueHandle& file) const {
  // O_EXCL makes the check and the creation one step, and a link under the name counts as taken.
  file.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) {
    if (errno == EEXIST) {
      SetLastError(kErrorFileExists);
      return kErrorFileExists;
    }
    return Fail();
  }
  return Succeed();
}

uint32_t FileReplace::Write(const UniqueHandle& file, std::span<const uint8_t> data,
                            size_t& written) const {
  written = 0;
  ssize_t result;
  do {
    // EINTR means that nothing was written, so repeating is harmless. A short write is not
    // continued here; the caller goes on from `written`.
    result = ::write(file.Get(), data.data(), data.size());
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Fail();
  written = static_cast<size_t>(result);
  return Succeed();
}

uint32_t FileReplace::Flush(const UniqueHandle& file) const {
  if (::fsync(file.Get()) != 0) return Fail();
  return Succeed();
}

uint32_t FileReplace::Replace(const std::filesystem::path& from,
                              const std::filesystem::path& to) const {
  if (fault_hook_) {
    // The hook is shown the destination, not the temporary source.
    if (const uint32_t injected = fault_hook_(FileOperation::kReplace, to); injected != 0) {
      SetLastError(injected);
      return injected;
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail();
  // The move is durable only once the folder's entry is on the disk.
  return FlushFolder(FolderOf(to));
}

uint32_t FileReplace::Remove(const std::filesystem::path& path) const {
  if (fault_hook_) {
    if (const uint32_t injected = fault_hook_(FileOperation::kRemove, path); injected != 0) {
      SetLastError(injected);
      return injected;
    }
  }
  if (::unlink(path.c_str()) != 0) return FailOpen(path);
  return Succeed();
}

uint32_t FileReplace::OpenForRead(const std::filesystem::path& path, UniqueHandle& file) const {
  // Non-blocking, so that a fifo planted under the entry's name cannot hold the reader.
  file.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return FailOpen(path);
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return Fail();
  // The opened object is examined, not the path, so the answer holds for what will be read even if
  // the name is replaced.
  if (!S_ISREG(status.st_mode)) {
    file.Reset();
    SetLastError(kErrorAccessDenied);
    return kErrorAccessDenied;
  }
  return Succeed();
}

uint32_t FileReplace::Size(const UniqueHandle& file, uint64_t& size) const {
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return Fail();
  size = static_cast<uint64_t>(status.st_size);
  return Succeed();
}

uint32_t FileReplace::Read(const UniqueHandle& file, std::span<uint8_t> out, size_t& got) const {
  got = 0;
  while (got < out.size()) {
    // The explicit offset leaves the file position alone, so each call starts at byte 0. With room
    // for 10 bytes and a file of 6, the first pass gets 6, the second gets 0 and ends the loop
    // with `got` at 6.
    const ssize_t result = ::pread(file.Get(), out.data() + got, out.size() - got,
                                   static_cast<off_t>(got));
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return Fail();
    if (result == 0) break;
    got += static_cast<size_t>(result);
  }
  return Succeed();
}

}  // namespace kivovpn::platform
