// The kernel's notices of changes to folders and files, in one owner: a wait ends as soon as
// something changed instead of at the next look of a poll. Used by the Linux implementations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

// One change as the kernel tells it: the watch it came through (as Add returned it; -1 for the
// queue itself, as on overflow), its event bits, and the entry's name when the change is to an
// entry of a watched folder (empty otherwise).
struct FolderNotice {
  int watch = -1;
  uint32_t events = 0;
  std::string_view name;
};

class FolderWatch {
 public:
  // An owner with nothing watched yet; empty with the Win32 code where the kernel gives none.
  static std::unique_ptr<FolderWatch> Create(uint32_t& error);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `path` for the kernel's event bits `events` (with its flags, such as only-a-folder);
  // the watch's id, or -1 with the Win32 code in `error`.
  int Add(const std::filesystem::path& path, uint32_t events, uint32_t& error);

  // Readable while notices are pending: for a poll set that waits on more than this.
  int Descriptor() const { return queue_.Get(); }

  // Waits up to `milliseconds` (kInfinite: no limit): kErrorSuccess when notices are pending,
  // kErrorTimeout when none came, else the error of the wait.
  uint32_t Wait(uint64_t milliseconds) const;

  // Hands each pending notice to `each`, in order, until none is left (kErrorSuccess) or the
  // queue fails (its Win32 code). It keeps no state but the queue, so threads may share it.
  uint32_t Drain(const std::function<void(const FolderNotice&)>& each) const;

 private:
  explicit FolderWatch(UniqueHandle queue) : queue_(std::move(queue)) {}
  UniqueHandle queue_;
};

}  // namespace kivovpn::platform
