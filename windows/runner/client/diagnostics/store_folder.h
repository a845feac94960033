// The folder that holds "pending.bin", opened for one store operation: reached without following
// a link, on a volume that keeps permissions, and proven to be the user's alone.
#pragma once

#include <cstdint>
#include <filesystem>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::client::diagnostics {

enum class FolderCreation { kOpenExisting, kCreateMissing };

class StoreFolder {
 public:
  // kErrorSuccess, or the Win32 error: kErrorAccessDenied for an unsafe path, another volume
  // type, a link on the way or a folder that fails CheckStoreObject; kErrorFileNotFound or
  // kErrorPathNotFound when (not creating) it is missing. With kCreateMissing the folder and its
  // direct parent are made owner-only when missing. Run it as the store's user.
  uint32_t Open(const std::filesystem::path& path, uint32_t uid, FolderCreation creation);

  const platform::HeldFile& held() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  platform::HeldFile folder_;
  std::filesystem::path path_;
};

// True when the held object is of the expected kind (a file: regular, one link), is the object at
// `expected`, is owned by `uid` and grants nothing to anyone but that user and root.
bool CheckStoreObject(const platform::HeldFile& object, const std::filesystem::path& expected,
                      uint32_t uid, platform::HeldKind kind);

}  // namespace kivovpn::client::diagnostics
