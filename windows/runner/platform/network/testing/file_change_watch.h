// Wakes a test as soon as a file in a folder is written, so that it sees a log line when it
// lands rather than at the next look of a poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "windows/runner/platform/core/folder_watch.h"

namespace kivovpn::platform {

class FileChangeWatch {
 public:
  // Watches the files of `folder` for writes and new files. Empty with the Win32 code.
  static std::unique_ptr<FileChangeWatch> Create(const std::filesystem::path& folder,
                                                 uint32_t& error);
  FileChangeWatch(const FileChangeWatch&) = delete;
  FileChangeWatch& operator=(const FileChangeWatch&) = delete;

  // True when something was written since the last call (or within the time-out).
  bool Wait(std::chrono::milliseconds timeout);

 private:
  explicit FileChangeWatch(std::unique_ptr<FolderWatch> watch) : watch_(std::move(watch)) {}
  std::unique_ptr<FolderWatch> watch_;
};

}  // namespace kivovpn::platform
