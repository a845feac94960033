// POSIX access control lists of files and folders: the "system.posix_acl_access" and
// "system.posix_acl_default" attributes read, parsed and written, as the trust checks need them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivovpn::platform {

enum class PosixAclTag : uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};

inline constexpr uint16_t kAclRead = 0x04;
inline constexpr uint16_t kAclWrite = 0x02;
inline constexpr uint16_t kAclExecute = 0x01;
// The id of entries that name no user or group (owner, owning group, mask, others).
inline constexpr uint32_t kAclUndefinedId = 0xFFFFFFFF;

struct PosixAclEntry {
  PosixAclTag tag = PosixAclTag::kOther;
  uint16_t permissions = 0;
  uint32_t id = kAclUndefinedId;
  bool operator==(const PosixAclEntry&) const = default;
};

// The access list decides who may use the object; the default list is what new children inherit.
enum class PosixAclKind { kAccess, kDefault };

// The attribute's bytes: a version word (2) and 8-byte entries. Empty for malformed bytes (wrong
// version, a partial entry, an unknown tag, a permission outside rwx).
std::optional<std::vector<PosixAclEntry>> ParsePosixAcl(std::span<const uint8_t> bytes);
std::vector<uint8_t> SerializePosixAcl(std::span<const PosixAclEntry> entries);

// Reads one list of an open file or folder; an object without that list (or a file system without
// ACLs) gives an empty list. kErrorInvalidData for an attribute that does not parse.
uint32_t ReadPosixAcl(int fd, PosixAclKind kind, std::vector<PosixAclEntry>& entries);
// Replaces one list; an empty list removes it (absent already is success).
uint32_t WritePosixAcl(int fd, PosixAclKind kind, std::span<const PosixAclEntry> entries);

// Gives an open object the given owner and mode with no ACL of either kind: what a protected
// security descriptor is on Windows, nothing inherited from the parent.
uint32_t SetProtectedSecurity(int fd, uint32_t uid, uint32_t gid, uint32_t mode);

}  // namespace kivovpn::platform
