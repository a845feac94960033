/*
 * Waits for files in a folder to be changed or created, on top of a FolderWatch: Create adds the
 * folder to the watch, and Wait blocks until a notice arrives, then drains it so that it does not
 * end the next Wait.
 */
#include "windows/runner/platform/network/testing/file_change_watch.h"

#include <sys/inotify.h>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

std::unique_ptr<FileChangeWatch> FileChangeWatch::Create(const std::filesystem::path& folder,
                                                         uint32_t& error) {
  std::unique_ptr<FolderWatch> watch = FolderWatch::Create(error);
  // A negative result from Add means failure; the early return then destroys the half-made watch.
  if (!watch || watch->Add(folder, IN_MODIFY | IN_CREATE, error) < 0) return nullptr;
  return std::unique_ptr<FileChangeWatch>(new FileChangeWatch(std::move(watch)));
}

bool FileChangeWatch::Wait(std::chrono::milliseconds timeout) {
  if (watch_->Wait(static_cast<uint64_t>(timeout.count())) != kErrorSuccess) return false;
  // The notices only say that something changed; the caller looks at the file itself.
  watch_->Drain([](const FolderNotice&) {});
  return true;
}

}  // namespace kivovpn::platform
