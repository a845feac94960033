// Machine-wide named locks, what named mutexes in a namespace only administrators can open are on
// Windows: a lock file per name in a root-only folder per namespace under the lock folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

// The namespace of the names outside any private namespace ("Global\<name>").
inline constexpr std::string_view kGlobalLockNamespace = "Global";

// Whether `name` may name a namespace or a lock: one file name, nothing that leaves the folder
// ("", ".", "..", '/', '\', NUL) and at most 255 bytes.
bool IsValidMachineLockName(std::string_view name);

// A held namespace folder. Opening refuses a folder that is a symlink, not a folder, not owned by
// root or writable by anyone else (mode or named ACL entries) with kErrorAccessDenied.
class MachineLockNamespace {
 public:
  // Opens <lock folder>/<prefix>; with `create`, makes it (root-owned 0700, the folders above it
  // root-owned 0755) when missing. kErrorFileNotFound when missing and not created,
  // kErrorInvalidName for a prefix that is no valid name.
  static uint32_t Open(const SystemPaths& paths, std::string_view prefix, bool create,
                       std::unique_ptr<MachineLockNamespace>& opened);

  MachineLockNamespace(const MachineLockNamespace&) = delete;
  MachineLockNamespace& operator=(const MachineLockNamespace&) = delete;

  int FolderHandle() const { return folder_.Get(); }

 private:
  explicit MachineLockNamespace(UniqueHandle folder) : folder_(std::move(folder)) {}
  UniqueHandle folder_;
};

// One named lock: the open lock file (the mutex handle) and whether this object holds the lock.
// The kernel releases it when the holder's last descriptor goes, so a lock whose holder died is
// free again (abandoned) and the next taker simply gets it. Two objects of one process opened on
// the same name are two holders that exclude each other.
class MachineLock {
 public:
  MachineLock() = default;
  MachineLock(MachineLock&& other) noexcept;
  MachineLock& operator=(MachineLock&& other) noexcept;
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  ~MachineLock() { Close(); }

  // Opens the lock file of `name`, creating it (root-owned 0600) with `create`; the lock is not
  // taken. kErrorFileNotFound when missing and not created, kErrorInvalidName for a bad name,
  // kErrorAccessDenied for a symlink or anything but a regular file with one link.
  static uint32_t Open(const MachineLockNamespace& space, std::string_view name, bool create,
                       MachineLock& lock);

  bool IsValid() const { return file_.IsValid(); }
  bool IsOwned() const { return owned_; }

  // Takes the lock without waiting: kErrorSuccess (also when it was abandoned), kErrorBusy while
  // another holder has it, kErrorInvalidHandle when not open.
  uint32_t TryAcquire();
  // Gives the lock up and keeps the file open.
  void Release();
  // Gives the lock up and closes the file.
  void Close();

  // Looks whether another holder has the lock now, without keeping it: the look takes a shared
  // lock for an instant, so it never waits and never leaves anything behind.
  uint32_t IsHeldElsewhere(bool& held) const;
  // Whether the lock file is one only root could have made or changed: owned by root, no write
  // for group or others, no named ACL entries. kErrorAccessDenied when it is not.
  uint32_t CheckTrusted() const;

 private:
  UniqueHandle file_;
  bool owned_ = false;
};

}  // namespace kivovpn::platform
