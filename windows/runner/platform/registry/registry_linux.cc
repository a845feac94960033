#include "windows/runner/platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/lower_hex.h"
#include "windows/runner/platform/core/random.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"
#include "windows/runner/platform/files/security_descriptor.h"
#include "windows/runner/platform/registry/registry_format_linux.h"

// Layout: a key is a folder named after the key; a value is a file named '=' + the value name
// (the default value is the file "="). Names are escaped so that neither can be mistaken for the
// other and no name leaves its folder: '/', '%' and NUL anywhere, and '.' or '=' in first place,
// become %XX. Names starting with '.' are therefore ours alone (temporary files).
//
// Volatile keys live in a second tree with the same shape under the run folder, which the machine
// empties at every start. A persistent key that has volatile subkeys has a folder of the same path
// in that tree (its "twin") holding them; the two trees together are the hive.

namespace kivovpn::platform {
namespace {

constexpr char kValueMarker = kRegistryValueMarker;
constexpr char kPathSeparator = '\\';
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kMachineFolderMode = 0755;
constexpr mode_t kMachineFileMode = 0644;
constexpr mode_t kUserFolderMode = 0700;
constexpr mode_t kUserFileMode = 0600;
constexpr size_t kTypeTagSize = kRegistryTypeTagSize;
constexpr const char* kPredefinedMachineKeys[] = {"SOFTWARE", "SYSTEM"};

bool IsFolder(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string ValueFileName(std::string_view name) { return kValueMarker + EscapeRegistryName(name); }

// Splits a key path into stored names; "" is no name at all (the key itself).
uint32_t SplitPath(std::string_view path, std::vector<std::string>& names) {
  names.clear();
  if (path.empty()) return kErrorSuccess;
  size_t start = 0;
  while (true) {
    const size_t end = path.find(kPathSeparator, start);
    const std::string_view name =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (name.empty()) return kErrorInvalidName;
    names.push_back(EscapeRegistryName(name));
    if (end == std::string_view::npos) return kErrorSuccess;
    start = end + 1;
  }
}

// A symbolic link or a non-folder where a key should be is refused like an untrusted key.
uint32_t Win32FromOpenErrno(int error_number) {
  if (error_number == ELOOP || error_number == ENOTDIR) return kErrorAccessDenied;
  return Win32FromErrno(error_number);
}

// Opens a folder (relative to `parent`, or an absolute path) without following a final link; a
// missing one leaves `out` empty and is no error.
uint32_t OpenFolder(int parent, const char* name, UniqueHandle& out) {
  const int fd = ::openat(parent, name, kFolderFlags);
  const int error_number = errno;
  out.Reset(fd);
  if (fd >= 0 || error_number == ENOENT) return kErrorSuccess;
  return Win32FromOpenErrno(error_number);
}

uint32_t OpenChildFolder(int parent, const std::string& name, UniqueHandle& out) {
  return OpenFolder(parent, name.c_str(), out);
}

uint32_t Duplicate(int fd, UniqueHandle& out) {
  const int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const int error_number = errno;
  out.Reset(copy);
  return fd < 0 || copy >= 0 ? kErrorSuccess : Win32FromErrno(error_number);
}

uint32_t SyncFolder(int fd) { return ::fsync(fd) == 0 ? kErrorSuccess : Win32FromErrno(errno); }

// The security a new key folder gets whatever its parent would pass on: machine keys root-owned
// and readable by all users, user keys private to their owner.
uint32_t ApplyKeySecurity(int fd, bool machine) {
  if (machine) return SetProtectedSecurity(fd, 0, 0, kMachineFolderMode);
  for (const auto kind : {PosixAclKind::kDefault, PosixAclKind::kAccess}) {
    if (const uint32_t error = WritePosixAcl(fd, kind, {}); error != kErrorSuccess) return error;
  }
  return ::fchmod(fd, kUserFolderMode) == 0 ? kErrorSuccess : Win32FromErrno(errno);
}

// Removes a folder this call made unless it was completed.
class NewFolderScope {
 public:
  NewFolderScope(int parent, const std::string& name) : parent_(parent), name_(name) {}
  ~NewFolderScope() {
    if (!committed_) ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
  }
  NewFolderScope(const NewFolderScope&) = delete;
  NewFolderScope& operator=(const NewFolderScope&) = delete;
  void Commit() { committed_ = true; }

 private:
  int parent_;
  const std::string& name_;
  bool committed_ = false;
};

// Opens the child folder, making it (private until its security is set) when missing.
uint32_t OpenOrMakeFolder(int parent, const std::string& name, bool machine, bool durable,
                          UniqueHandle& out, bool& made) {
  made = false;
  if (::mkdirat(parent, name.c_str(), 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return Win32FromErrno(errno);
  }
  std::optional<NewFolderScope> undo;
  if (made) undo.emplace(parent, name);
  if (const uint32_t error = OpenChildFolder(parent, name, out); error != kErrorSuccess)
    return error;
  if (!out.IsValid()) return kErrorFileNotFound;  // deleted between the two calls
  if (!made) return kErrorSuccess;
  if (const uint32_t error = ApplyKeySecurity(out.Get(), machine); error != kErrorSuccess) {
    out.Reset();
    return error;
  }
  if (durable) {
    if (const uint32_t error = SyncFolder(parent); error != kErrorSuccess) {
      out.Reset();
      return error;
    }
  }
  undo->Commit();
  return kErrorSuccess;
}

// Makes the missing folders of an absolute path with the key security (hive roots).
uint32_t EnsureFolderPath(const std::filesystem::path& path, bool machine) {
  UniqueHandle current(::open("/", kFolderFlags));
  if (!current.IsValid()) return Win32FromErrno(errno);
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;
    UniqueHandle next;
    bool made = false;
    const uint32_t error =
        OpenOrMakeFolder(current.Get(), part.string(), machine, true, next, made);
    // Folders above the hive may be links the machine set up (/var/run); only ours may not.
    if (error == kErrorAccessDenied && !made) {
      next.Reset(::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!next.IsValid()) return Win32FromErrno(errno);
    } else if (error != kErrorSuccess) {
      return error;
    }
    current = std::move(next);
  }
  return kErrorSuccess;
}

// Holding it is holding the key folder's lock; a descriptor of its own so that two users of one
// RegistryKey exclude each other too.
class FolderLock {
 public:
  uint32_t Acquire(int folder) {
    lock_.Reset(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock_.IsValid()) return Win32FromErrno(errno);
    while (::flock(lock_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Win32FromErrno(errno);
    }
    return kErrorSuccess;
  }

 private:
  UniqueHandle lock_;
};

// A temporary file in a key folder, removed unless it was renamed into place.
class TempFileScope {
 public:
  explicit TempFileScope(int folder) : folder_(folder) {}
  ~TempFileScope() {
    if (file_.IsValid() && !committed_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  TempFileScope(const TempFileScope&) = delete;
  TempFileScope& operator=(const TempFileScope&) = delete;

  uint32_t Create(mode_t mode) {
    std::array<uint8_t, 8> random{};
    if (!SecureRandomBytes(random)) return kErrorGenFailure;
    name_ = ".tmp-" + LowerHex(random);
    file_.Reset(::openat(folder_, name_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_.IsValid()) return Win32FromErrno(errno);
    return ::fchmod(file_.Get(), mode) == 0 ? kErrorSuccess : Win32FromErrno(errno);
  }
  int fd() const { return file_.Get(); }
  const std::string& name() const { return name_; }
  void Commit() { committed_ = true; }

 private:
  int folder_;
  std::string name_;
  UniqueHandle file_;
  bool committed_ = false;
};

uint32_t WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return kErrorSuccess;
}

uint32_t ReadValueFile(int folder, const std::string& file, RegistryValue& value) {
  UniqueHandle fd(
      ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.IsValid()) {
    return errno == ELOOP ? kErrorAccessDenied : Win32FromErrno(errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Win32FromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kTypeTagSize) ||
      static_cast<uint64_t>(st.st_size) - kTypeTagSize > kMaxRegistryValueSize) {
    return kErrorInvalidData;
  }
  // One byte more than the size says, to notice a file that grew since fstat.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled != static_cast<size_t>(st.st_size)) return kErrorInvalidData;
  return DecodeRegistryValueFile(std::span<const uint8_t>(bytes.data(), filled), value);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class EntryKind { kSubkey, kValue };

// Adds the names of one kind of entry in a folder.
uint32_t ListFolder(int folder, EntryKind kind, std::set<std::string>& names) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Win32FromErrno(errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    UniqueHandle owner(fd);
    return Win32FromErrno(errno);
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view stored = entry->d_name;
    if (stored.empty() || stored[0] == '.') continue;
    const bool is_value = stored[0] == kValueMarker;
    if (is_value != (kind == EntryKind::kValue)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != (is_value ? DT_REG : DT_DIR)) continue;
    if (auto name = UnescapeRegistryName(is_value ? stored.substr(1) : stored)) names.insert(*name);
  }
  return errno == 0 ? kErrorSuccess : Win32FromErrno(errno);
}

// The machine's trust rule (root owns it, nobody else may write); a protected key also carries no
// ACL beyond its mode and no default ACL, since inheritance is what a protected DACL shuts out.
uint32_t CheckFolderTrust(int fd, bool require_protected) {
  const std::optional<SecurityDescriptor> descriptor = ReadSecurityDescriptor(fd);
  if (!descriptor) return GetLastError();
  if (!S_ISDIR(descriptor->mode) ||
      CheckTrustedSecurity(*descriptor, /*for_folder=*/true, /*ancestor_only=*/false) !=
          TrustFailure::kNone) {
    return kErrorAccessDenied;
  }
  if (require_protected) {
    std::vector<PosixAclEntry> inherited;
    if (ReadPosixAcl(fd, PosixAclKind::kDefault, inherited) != kErrorSuccess ||
        !inherited.empty()) {
      return kErrorAccessDenied;
    }
    const auto access = ParsePosixAcl(descriptor->access_acl);
    const bool extended =
        access && std::any_of(access->begin(), access->end(), [](const PosixAclEntry& entry) {
          return entry.tag == PosixAclTag::kUser || entry.tag == PosixAclTag::kGroup ||
                 entry.tag == PosixAclTag::kMask;
        });
    if (!descriptor->access_acl.empty() && (!access || extended)) return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

}  // namespace

// One walk down the hive, holding the folder of the current key in either tree (or both).
class RegistryKeyWalk {
 public:
  // From `key`; with `make_volatile` the key's twin is made when missing, for volatile subkeys.
  uint32_t Start(const RegistryKey& key, bool make_volatile) {
    if (!key.IsValid()) return kErrorInvalidHandle;
    machine_ = key.machine_;
    volatile_root_ = key.volatile_root_;
    path_ = key.path_;
    if (key.volatile_) return Duplicate(key.folder_.Get(), volatile_);
    if (const uint32_t error = Duplicate(key.folder_.Get(), persistent_); error != kErrorSuccess) {
      return error;
    }
    if (key.volatile_twin_.IsValid()) return Duplicate(key.volatile_twin_.Get(), volatile_);
    return OpenTwin(make_volatile);
  }

  // Steps to the child `name`; with an option a missing child is made.
  uint32_t Descend(const std::string& name, const RegistryKeyOption* option, bool make_twin,
                   bool& made) {
    made = false;
    UniqueHandle persistent;
    UniqueHandle volatile_child;
    if (persistent_.IsValid()) {
      if (const uint32_t error = OpenChildFolder(persistent_.Get(), name, persistent)) return error;
    }
    if (volatile_.IsValid()) {
      if (const uint32_t error = OpenChildFolder(volatile_.Get(), name, volatile_child))
        return error;
    }
    if (!persistent.IsValid() && !volatile_child.IsValid()) {
      if (option == nullptr) return kErrorFileNotFound;
      if (*option == RegistryKeyOption::kNonVolatile) {
        if (!persistent_.IsValid()) return kErrorChildMustBeVolatile;
        if (const uint32_t error =
                OpenOrMakeFolder(persistent_.Get(), name, machine_, true, persistent, made)) {
          return error;
        }
      } else {
        if (!volatile_.IsValid()) return kErrorNotSupported;
        if (const uint32_t error =
                OpenOrMakeFolder(volatile_.Get(), name, machine_, false, volatile_child, made)) {
          return error;
        }
      }
    } else if (make_twin && persistent.IsValid() && !volatile_child.IsValid() &&
               volatile_.IsValid()) {
      bool ignored = false;
      if (const uint32_t error =
              OpenOrMakeFolder(volatile_.Get(), name, machine_, false, volatile_child, ignored)) {
        return error;
      }
    }
    persistent_ = std::move(persistent);
    volatile_ = std::move(volatile_child);
    path_.push_back(name);
    return kErrorSuccess;
  }

  void Finish(RegistryKey& key) {
    key.volatile_ = !persistent_.IsValid();
    key.folder_ = key.volatile_ ? std::move(volatile_) : std::move(persistent_);
    key.volatile_twin_ = std::move(volatile_);
    key.machine_ = machine_;
    key.path_ = std::move(path_);
    key.volatile_root_ = std::move(volatile_root_);
  }

  int persistent() const { return persistent_.Get(); }
  int volatile_folder() const { return volatile_.Get(); }

  // The folder of the current (persistent) path in the volatile tree, made on request.
  uint32_t OpenTwin(bool make) {
    volatile_.Reset();
    // A hive without volatile keys has no twins; making a volatile key there fails later.
    if (volatile_root_.empty()) return kErrorSuccess;
    if (make) {
      if (const uint32_t error = EnsureFolderPath(volatile_root_, machine_)) return error;
    }
    UniqueHandle current;
    if (const uint32_t error = OpenFolder(AT_FDCWD, volatile_root_.c_str(), current)) return error;
    if (!current.IsValid()) return kErrorSuccess;
    for (const auto& name : path_) {
      UniqueHandle next;
      bool made = false;
      const uint32_t error =
          make ? OpenOrMakeFolder(current.Get(), name, machine_, false, next, made)
               : OpenChildFolder(current.Get(), name, next);
      if (error != kErrorSuccess) return error;
      if (!next.IsValid()) return kErrorSuccess;
      current = std::move(next);
    }
    volatile_ = std::move(current);
    return kErrorSuccess;
  }

 private:
  UniqueHandle persistent_;
  UniqueHandle volatile_;
  bool machine_ = false;
  std::vector<std::string> path_;
  std::filesystem::path volatile_root_;
};

uint32_t RegistryKey::OpenSubkey(std::string_view path, RegistryKey& key) const {
  std::vector<std::string> names;
  if (const uint32_t error = SplitPath(path, names)) return error;
  RegistryKeyWalk walk;
  if (const uint32_t error = walk.Start(*this, false)) return error;
  for (const auto& name : names) {
    bool made = false;
    if (const uint32_t error = walk.Descend(name, nullptr, false, made)) return error;
  }
  walk.Finish(key);
  return kErrorSuccess;
}

uint32_t RegistryKey::CreateSubkey(std::string_view path, RegistryKeyOption option,
                                   RegistryKey& key, bool* created) const {
  if (created != nullptr) *created = false;
  std::vector<std::string> names;
  if (const uint32_t error = SplitPath(path, names)) return error;
  const bool make_volatile = option == RegistryKeyOption::kVolatile;
  RegistryKeyWalk walk;
  if (const uint32_t error = walk.Start(*this, make_volatile && !names.empty())) return error;
  bool made = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool make_twin = make_volatile && i + 1 < names.size();
    if (const uint32_t error = walk.Descend(names[i], &option, make_twin, made)) return error;
  }
  walk.Finish(key);
  if (created != nullptr) *created = made;
  return kErrorSuccess;
}

uint32_t RegistryKey::DeleteSubkey(std::string_view path) const {
  std::vector<std::string> names;
  if (const uint32_t error = SplitPath(path, names)) return error;
  if (names.empty()) return kErrorInvalidParameter;
  const std::string name = names.back();
  names.pop_back();
  RegistryKeyWalk walk;
  if (const uint32_t error = walk.Start(*this, false)) return error;
  for (const auto& step : names) {
    bool made = false;
    if (const uint32_t error = walk.Descend(step, nullptr, false, made)) return error;
  }
  UniqueHandle persistent;
  UniqueHandle volatile_child;
  if (walk.persistent() >= 0) {
    if (const uint32_t error = OpenChildFolder(walk.persistent(), name, persistent)) return error;
  }
  if (walk.volatile_folder() >= 0) {
    if (const uint32_t error = OpenChildFolder(walk.volatile_folder(), name, volatile_child)) {
      return error;
    }
  }
  if (!persistent.IsValid() && !volatile_child.IsValid()) return kErrorFileNotFound;
  // The volatile folder first: while it holds volatile subkeys the persistent key stays whole.
  for (const auto& [parent, child] : {std::pair{walk.volatile_folder(), volatile_child.IsValid()},
                                      std::pair{walk.persistent(), persistent.IsValid()}}) {
    if (!child) continue;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
      return errno == ENOTEMPTY || errno == EEXIST ? kErrorDirNotEmpty : Win32FromErrno(errno);
    }
  }
  return persistent.IsValid() ? SyncFolder(walk.persistent()) : kErrorSuccess;
}

uint32_t RegistryKey::EnumerateSubkeys(std::vector<std::string>& names) const {
  names.clear();
  RegistryKeyWalk walk;
  if (const uint32_t error = walk.Start(*this, false)) return error;
  std::set<std::string> found;
  for (const int folder : {walk.persistent(), walk.volatile_folder()}) {
    if (folder < 0) continue;
    if (const uint32_t error = ListFolder(folder, EntryKind::kSubkey, found)) return error;
  }
  names.assign(found.begin(), found.end());
  return kErrorSuccess;
}

uint32_t RegistryKey::QueryValue(std::string_view name, RegistryValue& value) const {
  if (!IsValid()) return kErrorInvalidHandle;
  return ReadValueFile(folder_.Get(), ValueFileName(name), value);
}

uint32_t RegistryKey::SetValue(std::string_view name, uint32_t type,
                               std::span<const uint8_t> data) const {
  const RegistryValueWrite value{name, type, data};
  return SetValues({&value, 1});
}

uint32_t RegistryKey::SetValues(std::span<const RegistryValueWrite> values, size_t* failed) const {
  size_t position = 0;
  const auto fail = [&](uint32_t error) {
    if (failed != nullptr) *failed = position;
    return error;
  };
  if (!IsValid()) return fail(kErrorInvalidHandle);
  for (position = 0; position < values.size(); ++position) {
    if (values[position].data.size() > kMaxRegistryValueSize) return fail(kErrorInvalidParameter);
  }
  position = 0;
  FolderLock lock;
  if (const uint32_t error = lock.Acquire(folder_.Get())) return fail(error);
  for (; position < values.size(); ++position) {
    if (const uint32_t error = ReplaceValueFile(values[position])) {
      // What was replaced before the failure is made to last all the same.
      if (position > 0) SyncValueChange();
      return fail(error);
    }
  }
  if (values.empty()) return kErrorSuccess;
  position = values.size() - 1;
  if (const uint32_t error = SyncValueChange()) return fail(error);
  return kErrorSuccess;
}

// The file's bytes are on the disk (a persistent key's) before its name replaces the old one.
uint32_t RegistryKey::ReplaceValueFile(const RegistryValueWrite& value) const {
  TempFileScope temp(folder_.Get());
  if (const uint32_t error = temp.Create(machine_ ? kMachineFileMode : kUserFileMode)) return error;
  if (const uint32_t error = WriteAll(temp.fd(), EncodeRegistryValueFile(value.type, value.data))) {
    return error;
  }
  if (!volatile_ && ::fsync(temp.fd()) != 0) return Win32FromErrno(errno);
  const std::string file = ValueFileName(value.name);
  if (::renameat(folder_.Get(), temp.name().c_str(), folder_.Get(), file.c_str()) != 0) {
    return Win32FromErrno(errno);
  }
  temp.Commit();
  return kErrorSuccess;
}

uint32_t RegistryKey::DeleteValue(std::string_view name) const {
  if (!IsValid()) return kErrorInvalidHandle;
  FolderLock lock;
  if (const uint32_t error = lock.Acquire(folder_.Get())) return error;
  if (::unlinkat(folder_.Get(), ValueFileName(name).c_str(), 0) != 0) return Win32FromErrno(errno);
  return SyncValueChange();
}

uint32_t RegistryKey::DeleteValueIfEqual(std::string_view name, uint32_t type,
                                         std::span<const uint8_t> data, bool& deleted) const {
  deleted = false;
  if (!IsValid()) return kErrorInvalidHandle;
  FolderLock lock;
  if (const uint32_t error = lock.Acquire(folder_.Get())) return error;
  const std::string file = ValueFileName(name);
  RegistryValue current;
  if (const uint32_t error = ReadValueFile(folder_.Get(), file, current)) return error;
  if (current.type != type ||
      !std::equal(current.data.begin(), current.data.end(), data.begin(), data.end())) {
    return kErrorSuccess;
  }
  if (::unlinkat(folder_.Get(), file.c_str(), 0) != 0) return Win32FromErrno(errno);
  deleted = true;
  return SyncValueChange();
}

// A volatile key's values go at the next start whatever happens, so waiting for the disk buys
// nothing; a persistent key's change is on the disk before the call returns.
uint32_t RegistryKey::SyncValueChange() const {
  return volatile_ ? kErrorSuccess : SyncFolder(folder_.Get());
}

uint32_t RegistryKey::EnumerateValues(std::vector<std::string>& names) const {
  names.clear();
  if (!IsValid()) return kErrorInvalidHandle;
  std::set<std::string> found;
  if (const uint32_t error = ListFolder(folder_.Get(), EntryKind::kValue, found)) return error;
  names.assign(found.begin(), found.end());
  return kErrorSuccess;
}

RegistryHive RegistryHive::LocalMachine(const SystemPaths& paths) {
  return RegistryHive(paths.MachineRegistry(), paths.VolatileRegistry(), true, paths.Root());
}

RegistryHive RegistryHive::CurrentUser(const SystemPaths& paths, uint32_t uid) {
  return RegistryHive(paths.UserRegistry(uid), {}, false, paths.Root());
}

uint32_t RegistryHive::OpenRoot(RegistryKey& key) const {
  UniqueHandle root;
  uint32_t error = OpenFolder(AT_FDCWD, persistent_root_.c_str(), root);
  // Windows always has these keys; where they are missing the caller makes them if it may.
  if (machine_ && error == kErrorSuccess) {
    if (!root.IsValid() && IsFolder(system_root_) &&
        EnsureFolderPath(persistent_root_, true) == kErrorSuccess) {
      error = OpenFolder(AT_FDCWD, persistent_root_.c_str(), root);
    }
    for (const char* name : kPredefinedMachineKeys) {
      if (!root.IsValid()) break;
      UniqueHandle child;
      bool made = false;
      OpenOrMakeFolder(root.Get(), name, true, true, child, made);
    }
  }
  if (error != kErrorSuccess) return error;
  if (!root.IsValid()) return kErrorFileNotFound;
  RegistryKey opened;
  opened.folder_ = std::move(root);
  opened.machine_ = machine_;
  opened.volatile_root_ = volatile_root_;
  if (!volatile_root_.empty()) {
    error = OpenFolder(AT_FDCWD, volatile_root_.c_str(), opened.volatile_twin_);
    if (error != kErrorSuccess) return error;
  }
  key = std::move(opened);
  return kErrorSuccess;
}

uint32_t RegistryHive::OpenKey(std::string_view path, RegistryKey& key) const {
  RegistryKey root;
  if (const uint32_t error = OpenRoot(root)) return error;
  return root.OpenSubkey(path, key);
}

uint32_t RegistryHive::CreateKey(std::string_view path, RegistryKeyOption option, RegistryKey& key,
                                 bool* created) const {
  if (created != nullptr) *created = false;
  if (!machine_) {
    if (const uint32_t error = EnsureFolderPath(persistent_root_, false)) return error;
  }
  RegistryKey root;
  if (const uint32_t error = OpenRoot(root)) return error;
  return root.CreateSubkey(path, option, key, created);
}

uint32_t RegistryHive::DeleteKey(std::string_view path) const {
  RegistryKey root;
  if (const uint32_t error = OpenRoot(root)) return error;
  return root.DeleteSubkey(path);
}

bool RegistryHive::KeyExists(std::string_view path) const {
  RegistryKey key;
  return OpenKey(path, key) == kErrorSuccess;
}

bool IsTrustedRegistryKey(const RegistryKey& key, bool allow_trusted_installer,
                          bool require_protected, uint32_t* error) {
  // TrustedInstaller owns nothing here: the machine's own keys are root's.
  (void)allow_trusted_installer;
  uint32_t result = kErrorInvalidHandle;
  if (key.IsValid()) {
    result = CheckFolderTrust(key.FolderHandle(), require_protected);
    // A persistent key's volatile subkeys hang off its twin, which must be as safe.
    RegistryKeyWalk walk;
    if (result == kErrorSuccess && !key.IsVolatile()) {
      result = walk.Start(key, false);
      if (result == kErrorSuccess && walk.volatile_folder() >= 0) {
        result = CheckFolderTrust(walk.volatile_folder(), require_protected);
      }
      if (result != kErrorSuccess) result = kErrorAccessDenied;
    }
  }
  if (error != nullptr) *error = result;
  if (result != kErrorSuccess) SetLastError(result);
  return result == kErrorSuccess;
}

bool IsTrustedSid(std::string_view sid, bool allow_trusted_installer) {
  (void)allow_trusted_installer;
  return sid == "S-1-5-18" || sid == "S-1-5-32-544";
}

}  // namespace kivovpn::platform
