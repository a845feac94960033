// Files and folders held open by descriptor. Each path is opened from "/" one component at a time
// without following a symbolic link, so every check and read applies to exactly the object named.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/byte_source.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/files/security_descriptor.h"

namespace kivovpn::platform {

enum class HeldKind { kDirectory, kRegularFile };

// The check that refused an object.
enum class HoldFailure {
  kNone,
  kOpen,        // it could not be opened; the thread's last error says why
  kLink,        // a symbolic link in some component of the path
  kType,        // not the kind asked for
  kLinkCount,   // a file with a second name (hard link)
  kFinalPath,   // the descriptor's path is not the path asked for
  kSize,        // a file of a size the caller refuses
  kDescriptor,  // the trust rule: the security descriptor could not be read
  kOwner,       // the trust rule: the owner is not root
  kAcl,         // the trust rule: someone other than root may write
};

// "open", "link", "type", "link-count", "final-path", "size", "descriptor", "owner", "acl"; empty
// for kNone.
std::string_view HoldFailureName(HoldFailure failure);

// True for a name of one entry in a folder: not empty, not "." or "..", without "/" or NUL.
bool IsFolderEntryName(std::string_view name);

struct HeldFileStatus {
  uint64_t device = 0;  // st_dev: stands for the volume serial number
  uint64_t inode = 0;   // st_ino: stands for the file index
  uint64_t size = 0;
  uint64_t link_count = 0;
  int64_t modified_ns = 0;  // st_mtim and st_ctim, in nanoseconds since the epoch
  int64_t changed_ns = 0;
  bool is_directory = false;
  bool is_regular = false;
};

// The checks of HeldFile::Hold after the open, in this order: link count, final path, trust rule.
struct HoldRequest {
  HeldKind kind = HeldKind::kRegularFile;
  bool single_link = false;    // refuse a file with more than one link
  bool check_trust = false;    // apply CheckTrustedSecurity to the object
  bool ancestor_only = false;  // ... as a folder above the object under examination
};

class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&&) noexcept = default;
  HeldFile& operator=(HeldFile&&) noexcept = default;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Opens an absolute path for reading from "/" one component at a time, refusing a symbolic link
  // in any component, "." or ".." components, a file path ending in "/" and an object of another
  // kind. On failure the object
  // is closed, the thread's last error is set (kErrorAccessDenied for a link or a wrong kind,
  // kErrorPathNotFound for a missing folder on the way, kErrorFileNotFound for a missing object,
  // kErrorInvalidName for a path that is not absolute) and `failure` names the check.
  static HeldFile Open(const std::filesystem::path& path, HeldKind kind,
                       HoldFailure* failure = nullptr);

  // Opens the entry `name` of the held folder `folder` as Open does the last component of a path:
  // without following a link, refusing an object of another kind. The entry is reached from the
  // folder's descriptor, never by path again, so a folder moved or replaced after it was checked
  // cannot redirect the open. kErrorInvalidName for a name that is not IsFolderEntryName.
  static HeldFile OpenIn(const HeldFile& folder, std::string_view name, HeldKind kind,
                         HoldFailure* failure = nullptr);

  // Takes a descriptor this process opened for reading itself (a file it made, such as a sealed
  // copy), refusing an object of another kind; on failure the descriptor is closed and the
  // thread's last error set.
  static HeldFile Adopt(UniqueHandle handle, HeldKind kind, HoldFailure* failure = nullptr);

  // Open, then the request's checks; a refused check closes the object and sets
  // kErrorAccessDenied.
  static HeldFile Hold(const std::filesystem::path& path, const HoldRequest& request,
                       HoldFailure* failure = nullptr);

  bool IsOpen() const { return handle_.IsValid(); }
  int Handle() const { return handle_.Get(); }
  HeldKind kind() const { return kind_; }
  void Close() { handle_.Reset(); }

  // fstat of the held object; false and the thread's last error on failure.
  bool Status(HeldFileStatus& out) const;

  // A path that reaches the entry `name` of this held folder through its descriptor, for a call
  // that takes only a path (binding a socket): a folder moved or replaced after it was checked
  // cannot redirect it. Valid while this object stays open; empty for a name that is not
  // IsFolderEntryName or an object that is not an open folder.
  std::optional<std::string> EntryPath(std::string_view name) const;

  // The path the kernel reports for the descriptor ("/proc/self/fd/N"); empty on failure.
  std::optional<std::string> FinalPath() const;

  // True when the final path equals `expected`, compared case-sensitively after removing trailing
  // "/" from both (while longer than one character). A path through a link, with "." or "..",
  // with a doubled "/" or of a deleted file never matches.
  bool FinalPathMatches(const std::filesystem::path& expected) const;

  std::optional<SecurityDescriptor> ReadSecurity() const {
    return ReadSecurityDescriptor(Handle());
  }

  // Reads up to out.size() bytes at offset (fewer only at the end of the file); empty and the
  // thread's last error on failure. Files only.
  std::optional<size_t> ReadSome(uint64_t offset, std::span<uint8_t> out) const;

  // Reads exactly out.size() bytes at offset; false (kErrorHandleEof at the end of the file) when
  // fewer are there.
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) const;

 private:
  HeldFile(UniqueHandle handle, HeldKind kind) : handle_(std::move(handle)), kind_(kind) {}
  // The object behind a located (O_PATH) descriptor, checked for its kind and reopened readable.
  static HeldFile Readable(UniqueHandle located, HeldKind kind, HoldFailure* failure);

  UniqueHandle handle_;
  HeldKind kind_ = HeldKind::kRegularFile;
};

// A byte source over a held file, sized once when it is made; reads never go past that size.
class HeldFileSource final : public ByteSource {
 public:
  explicit HeldFileSource(const HeldFile& file);
  // False when the size could not be read (the source is then empty).
  bool ok() const { return ok_; }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  const HeldFile& file_;
  uint64_t size_ = 0;
  bool ok_ = false;
};

}  // namespace kivovpn::platform
