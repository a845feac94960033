// The temporary file of a replacement, removed on every way out but a completed move.
#pragma once

#include <filesystem>
#include <utility>

#include "windows/runner/platform/files/file_replace.h"

namespace kivovpn::platform {

class TemporaryFileGuard {
 public:
  TemporaryFileGuard(const FileReplace& files, std::filesystem::path path)
      : files_(files), path_(std::move(path)) {}
  // Removes the file unless it was kept; the thread's last error is left as it was.
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  // The file was moved into place: nothing is left to remove.
  void Keep() { path_.clear(); }

 private:
  const FileReplace& files_;
  std::filesystem::path path_;
};

}  // namespace kivovpn::platform
