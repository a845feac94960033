#include "windows/runner/platform/files/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/security_descriptor.h"

namespace kivovpn::platform {
namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr mode_t kAncestorMode = 0755;
constexpr mode_t kNamespaceMode = 0700;
constexpr mode_t kLockFileMode = 0600;

// flock, retried when a signal interrupts it.
int FlockNoWait(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The machine's trust rule on an open folder or lock file: only root could have made or changed it.
uint32_t CheckRootOnly(int fd, bool folder) {
  const std::optional<SecurityDescriptor> descriptor = ReadSecurityDescriptor(fd);
  if (!descriptor) return GetLastError();
  const bool right_type = folder ? S_ISDIR(descriptor->mode) : S_ISREG(descriptor->mode);
  if (!right_type ||
      CheckTrustedSecurity(*descriptor, folder, /*ancestor_only=*/false) != TrustFailure::kNone) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

// Opens a folder below `parent` (or a path when parent is AT_FDCWD) without following a symlink;
// a symlink or a non-folder in its place reads as access denied, like an untrusted folder.
uint32_t OpenFolderAt(int parent, const char* name, UniqueHandle& folder) {
  folder.Reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) return kErrorSuccess;
  return errno == ENOTDIR || errno == ELOOP ? kErrorAccessDenied : Win32FromErrno(errno);
}

// Makes one missing folder with exactly `mode` whatever the umask; an existing one stays as it is
// (the trust check decides about it).
uint32_t MakeFolderAt(int parent, const char* name, mode_t mode) {
  if (::mkdirat(parent, name, mode) != 0) {
    return errno == EEXIST ? kErrorSuccess : Win32FromErrno(errno);
  }
  UniqueHandle made;
  if (const uint32_t error = OpenFolderAt(parent, name, made)) return error;
  return ::fchmod(made.Get(), mode) == 0 ? kErrorSuccess : Win32FromErrno(errno);
}

// The lock folder, made with the folders above it when `create` is set. It must be as safe as the
// namespaces in it, or someone else could swap a namespace folder.
uint32_t OpenLockFolder(const SystemPaths& paths, bool create, UniqueHandle& folder) {
  const std::filesystem::path lock_folder = paths.LockFolder();
  if (create) {
    std::filesystem::path prefix;
    for (const auto& part : lock_folder) {
      prefix /= part;
      if (prefix == prefix.root_path()) continue;
      if (const uint32_t error = MakeFolderAt(AT_FDCWD, prefix.c_str(), kAncestorMode)) {
        return error;
      }
    }
  }
  if (const uint32_t error = OpenFolderAt(AT_FDCWD, lock_folder.c_str(), folder)) return error;
  return CheckRootOnly(folder.Get(), /*folder=*/true);
}

}  // namespace

bool IsValidMachineLockName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

uint32_t MachineLockNamespace::Open(const SystemPaths& paths, std::string_view prefix, bool create,
                                    std::unique_ptr<MachineLockNamespace>& opened) {
  opened.reset();
  if (!IsValidMachineLockName(prefix)) return kErrorInvalidName;
  UniqueHandle lock_folder;
  if (const uint32_t error = OpenLockFolder(paths, create, lock_folder)) return error;
  const std::string name(prefix);
  if (create) {
    if (const uint32_t error = MakeFolderAt(lock_folder.Get(), name.c_str(), kNamespaceMode)) {
      return error;
    }
  }
  UniqueHandle folder;
  if (const uint32_t error = OpenFolderAt(lock_folder.Get(), name.c_str(), folder)) return error;
  // Only root may open the namespace: whoever else could write in it could plant its locks.
  if (const uint32_t error = CheckRootOnly(folder.Get(), /*folder=*/true)) return error;
  opened.reset(new MachineLockNamespace(std::move(folder)));
  return kErrorSuccess;
}

MachineLock::MachineLock(MachineLock&& other) noexcept
    : file_(std::move(other.file_)), owned_(std::exchange(other.owned_, false)) {}

MachineLock& MachineLock::operator=(MachineLock&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = std::move(other.file_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

uint32_t MachineLock::Open(const MachineLockNamespace& space, std::string_view name, bool create,
                           MachineLock& lock) {
  lock.Close();
  if (!IsValidMachineLockName(name)) return kErrorInvalidName;
  const std::string file_name(name);
  // Read access is enough for flock; O_NONBLOCK keeps a planted FIFO from stalling the open.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  UniqueHandle file(::openat(space.FolderHandle(), file_name.c_str(), flags, kLockFileMode));
  if (!file) return errno == ELOOP ? kErrorAccessDenied : Win32FromErrno(errno);
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return Win32FromErrno(errno);
  // A second link would let the same lock be reached under another name or from elsewhere.
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return kErrorAccessDenied;
  lock.file_ = std::move(file);
  return kErrorSuccess;
}

uint32_t MachineLock::TryAcquire() {
  if (!file_) return kErrorInvalidHandle;
  if (owned_) return kErrorSuccess;
  if (FlockNoWait(file_.Get(), LOCK_EX) != 0) {
    return errno == EWOULDBLOCK ? kErrorBusy : Win32FromErrno(errno);
  }
  owned_ = true;
  return kErrorSuccess;
}

void MachineLock::Release() {
  if (owned_ && file_) {
    LastErrorPreserver keep;
    ::flock(file_.Get(), LOCK_UN);
  }
  owned_ = false;
}

void MachineLock::Close() {
  Release();
  file_.Reset();
}

uint32_t MachineLock::IsHeldElsewhere(bool& held) const {
  held = false;
  if (!file_) return kErrorInvalidHandle;
  // On our own description a shared lock would turn our exclusive one into a shared one.
  if (owned_) return kErrorSuccess;
  if (FlockNoWait(file_.Get(), LOCK_SH) != 0) {
    if (errno != EWOULDBLOCK) return Win32FromErrno(errno);
    held = true;
    return kErrorSuccess;
  }
  ::flock(file_.Get(), LOCK_UN);
  return kErrorSuccess;
}

uint32_t MachineLock::CheckTrusted() const {
  if (!file_) return kErrorInvalidHandle;
  return CheckRootOnly(file_.Get(), /*folder=*/false);
}

}  // namespace kivovpn::platform
