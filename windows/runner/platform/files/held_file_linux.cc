#include "windows/runner/platform/files/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

HeldFile Refuse(HoldFailure reason, uint32_t error, HoldFailure* failure) {
  if (failure != nullptr) *failure = reason;
  SetLastError(error);
  return HeldFile();
}

int64_t TimeNs(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::string DescriptorLink(int handle) { return "/proc/self/fd/" + std::to_string(handle); }

std::string WithoutTrailingSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string_view HoldFailureName(HoldFailure failure) {
  switch (failure) {
    case HoldFailure::kNone:
      return "";
    case HoldFailure::kOpen:
      return "open";
    case HoldFailure::kLink:
      return "link";
    case HoldFailure::kType:
      return "type";
    case HoldFailure::kLinkCount:
      return "link-count";
    case HoldFailure::kFinalPath:
      return "final-path";
    case HoldFailure::kSize:
      return "size";
    case HoldFailure::kDescriptor:
      return "descriptor";
    case HoldFailure::kOwner:
      return "owner";
    case HoldFailure::kAcl:
      return "acl";
  }
  return "";
}

bool IsFolderEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

HeldFile HeldFile::Open(const std::filesystem::path& path, HeldKind kind, HoldFailure* failure) {
  if (failure != nullptr) *failure = HoldFailure::kNone;
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos ||
      (kind == HeldKind::kRegularFile && text.back() == '/')) {
    return Refuse(HoldFailure::kOpen, kErrorInvalidName, failure);
  }
  // Each component is opened as an O_PATH descriptor relative to its parent with O_NOFOLLOW, so a
  // link anywhere yields a descriptor of the link itself, which fstat reveals.
  UniqueHandle current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return Refuse(HoldFailure::kOpen, Win32FromErrno(errno), failure);
  size_t position = 1;
  while (position < text.size()) {
    size_t end = text.find('/', position);
    if (end == std::string::npos) end = text.size();
    const std::string component = text.substr(position, end - position);
    position = end + 1;
    if (component.empty()) continue;
    if (component == "." || component == "..") {
      return Refuse(HoldFailure::kOpen, kErrorInvalidName, failure);
    }
    const bool last = text.find_first_not_of('/', end) == std::string::npos;
    UniqueHandle next(::openat(current.Get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      if (error == ENOENT) {
        return Refuse(HoldFailure::kOpen, last ? kErrorFileNotFound : kErrorPathNotFound, failure);
      }
      return Refuse(HoldFailure::kOpen, Win32FromErrno(error), failure);
    }
    struct stat info {};
    if (::fstat(next.Get(), &info) != 0) {
      return Refuse(HoldFailure::kOpen, Win32FromErrno(errno), failure);
    }
    if (S_ISLNK(info.st_mode)) return Refuse(HoldFailure::kLink, kErrorAccessDenied, failure);
    if (!last && !S_ISDIR(info.st_mode)) {
      return Refuse(HoldFailure::kOpen, kErrorPathNotFound, failure);
    }
    current = std::move(next);
  }
  return Readable(std::move(current), kind, failure);
}

HeldFile HeldFile::OpenIn(const HeldFile& folder, std::string_view name, HeldKind kind,
                          HoldFailure* failure) {
  if (failure != nullptr) *failure = HoldFailure::kNone;
  if (!folder.IsOpen()) return Refuse(HoldFailure::kOpen, kErrorInvalidHandle, failure);
  if (!IsFolderEntryName(name)) return Refuse(HoldFailure::kOpen, kErrorInvalidName, failure);
  const std::string entry(name);
  UniqueHandle next(::openat(folder.Handle(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!next) {
    const int error = errno;
    return Refuse(HoldFailure::kOpen, error == ENOENT ? kErrorFileNotFound : Win32FromErrno(error),
                  failure);
  }
  struct stat info {};
  if (::fstat(next.Get(), &info) != 0) {
    return Refuse(HoldFailure::kOpen, Win32FromErrno(errno), failure);
  }
  if (S_ISLNK(info.st_mode)) return Refuse(HoldFailure::kLink, kErrorAccessDenied, failure);
  return Readable(std::move(next), kind, failure);
}

HeldFile HeldFile::Readable(UniqueHandle located, HeldKind kind, HoldFailure* failure) {
  struct stat info {};
  if (::fstat(located.Get(), &info) != 0) {
    return Refuse(HoldFailure::kOpen, Win32FromErrno(errno), failure);
  }
  const bool kind_matches =
      kind == HeldKind::kDirectory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!kind_matches) return Refuse(HoldFailure::kType, kErrorAccessDenied, failure);
  // Reopening through the descriptor's own /proc link upgrades it to a readable descriptor of the
  // same object; the type is known by now, so no FIFO or device is ever opened for reading.
  const int flags = O_RDONLY | O_CLOEXEC | (kind == HeldKind::kDirectory ? O_DIRECTORY : 0);
  UniqueHandle readable(::open(DescriptorLink(located.Get()).c_str(), flags));
  if (!readable) return Refuse(HoldFailure::kOpen, Win32FromErrno(errno), failure);
  struct stat reopened {};
  if (::fstat(readable.Get(), &reopened) != 0 || reopened.st_dev != info.st_dev ||
      reopened.st_ino != info.st_ino) {
    return Refuse(HoldFailure::kOpen, kErrorAccessDenied, failure);
  }
  return HeldFile(std::move(readable), kind);
}

HeldFile HeldFile::Adopt(UniqueHandle handle, HeldKind kind, HoldFailure* failure) {
  struct stat info {};
  if (!handle || ::fstat(handle.Get(), &info) != 0) {
    return Refuse(HoldFailure::kOpen, handle ? Win32FromErrno(errno) : kErrorInvalidHandle,
                  failure);
  }
  const bool kind_matches =
      kind == HeldKind::kDirectory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!kind_matches) return Refuse(HoldFailure::kType, kErrorAccessDenied, failure);
  return HeldFile(std::move(handle), kind);
}

HeldFile HeldFile::Hold(const std::filesystem::path& path, const HoldRequest& request,
                        HoldFailure* failure) {
  HeldFile file = Open(path, request.kind, failure);
  if (!file.IsOpen()) return file;
  if (request.single_link) {
    HeldFileStatus status;
    if (!file.Status(status)) return Refuse(HoldFailure::kOpen, GetLastError(), failure);
    if (status.link_count != 1) return Refuse(HoldFailure::kLinkCount, kErrorAccessDenied, failure);
  }
  if (!file.FinalPathMatches(path))
    return Refuse(HoldFailure::kFinalPath, kErrorAccessDenied, failure);
  if (request.check_trust) {
    const std::optional<SecurityDescriptor> descriptor = file.ReadSecurity();
    if (!descriptor) return Refuse(HoldFailure::kDescriptor, kErrorAccessDenied, failure);
    switch (CheckTrustedSecurity(*descriptor, request.kind == HeldKind::kDirectory,
                                 request.ancestor_only)) {
      case TrustFailure::kNone:
        break;
      case TrustFailure::kDescriptor:
        return Refuse(HoldFailure::kDescriptor, kErrorAccessDenied, failure);
      case TrustFailure::kOwner:
        return Refuse(HoldFailure::kOwner, kErrorAccessDenied, failure);
      case TrustFailure::kAcl:
        return Refuse(HoldFailure::kAcl, kErrorAccessDenied, failure);
    }
  }
  return file;
}

bool HeldFile::Status(HeldFileStatus& out) const {
  struct stat info {};
  if (::fstat(handle_.Get(), &info) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  out.device = static_cast<uint64_t>(info.st_dev);
  out.inode = static_cast<uint64_t>(info.st_ino);
  out.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  out.link_count = static_cast<uint64_t>(info.st_nlink);
  out.modified_ns = TimeNs(info.st_mtim);
  out.changed_ns = TimeNs(info.st_ctim);
  out.is_directory = S_ISDIR(info.st_mode);
  out.is_regular = S_ISREG(info.st_mode);
  return true;
}

std::optional<std::string> HeldFile::EntryPath(std::string_view name) const {
  if (!IsOpen() || kind_ != HeldKind::kDirectory || !IsFolderEntryName(name)) return std::nullopt;
  return DescriptorLink(handle_.Get()) + "/" + std::string(name);
}

std::optional<std::string> HeldFile::FinalPath() const {
  if (!IsOpen()) {
    SetLastError(kErrorInvalidHandle);
    return std::nullopt;
  }
  std::optional<std::filesystem::path> target =
      ReadLinkTarget(DescriptorLink(handle_.Get()), kModulePathCapacity);
  if (!target) {
    SetLastError(kErrorInvalidHandle);
    return std::nullopt;
  }
  return target->native();
}

bool HeldFile::FinalPathMatches(const std::filesystem::path& expected) const {
  const std::optional<std::string> final_path = FinalPath();
  if (!final_path) return false;
  return WithoutTrailingSlashes(*final_path) == WithoutTrailingSlashes(expected.native());
}

std::optional<size_t> HeldFile::ReadSome(uint64_t offset, std::span<uint8_t> out) const {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(kErrorInvalidParameter);
    return std::nullopt;
  }
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(handle_.Get(), out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return std::nullopt;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

bool HeldFile::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  const std::optional<size_t> got = ReadSome(offset, out);
  if (!got) return false;
  if (*got != out.size()) {
    SetLastError(kErrorHandleEof);
    return false;
  }
  return true;
}

HeldFileSource::HeldFileSource(const HeldFile& file) : file_(file) {
  HeldFileStatus status;
  if (file.IsOpen() && file.Status(status) && status.is_regular) {
    size_ = status.size;
    ok_ = true;
  }
}

bool HeldFileSource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  if (!ok_ || offset > size_ || out.size() > size_ - offset) {
    SetLastError(kErrorHandleEof);
    return false;
  }
  return file_.ReadAt(offset, out);
}

}  // namespace kivovpn::platform
