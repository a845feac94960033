/*
 * Takes the owner, mode and access ACL of an open object as a snapshot and judges from it who
 * besides the expected owner can use the object. ReadSecurityDescriptor fills the snapshot; the
 * checks work on that value and ask the kernel nothing. An access ACL, when there is one, decides
 * in place of the group and other mode bits. CheckTrustedSecurity looks for write access alone,
 * while IsUserOnlySecurity, which also serves IsRootOnlySecurity, looks for any permission.
 */
#include "windows/runner/platform/files/security_descriptor.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kRootId = 0;
constexpr uint32_t kWriteBits = S_IWGRP | S_IWOTH;
constexpr size_t kMaxAclBytes = 65536;

// The owning group and others may never write; named entries only for root's user and group. The
// mask bounds every entry but the owner's and others', as the kernel applies it.
bool AclGrantsWriteToOthers(const std::vector<PosixAclEntry>& acl) {
  // Starts with all permissions, so a list without a mask entry is not limited. The mask is found
  // in a pass of its own because it may stand after the entries it bounds.
  uint16_t mask = kAclRead | kAclWrite | kAclExecute;
  for (const PosixAclEntry& entry : acl) {
    if (entry.tag == PosixAclTag::kMask) mask = entry.permissions;
  }
  for (const PosixAclEntry& entry : acl) {
    const bool writes = (entry.permissions & kAclWrite) != 0;
    // User 1000 with rw- (6) under the mask r-x (5) gives 6 & 5 & 2 = 0, no write; under rwx (7)
    // it gives 2 and counts as write.
    const bool writes_masked = (entry.permissions & mask & kAclWrite) != 0;
    switch (entry.tag) {
      case PosixAclTag::kUserObj:
      case PosixAclTag::kMask:
        break;
      case PosixAclTag::kUser:
      case PosixAclTag::kGroup:
        if (writes_masked && entry.id != kRootId) return true;
        break;
      case PosixAclTag::kGroupObj:
        if (writes_masked) return true;
        break;
      case PosixAclTag::kOther:
        if (writes) return true;
        break;
    }
  }
  return false;
}

// The permissions the mask leaves an entry (the owner and others are not bound by it).
uint16_t EffectivePermissions(const PosixAclEntry& entry, uint16_t mask) {
  switch (entry.tag) {
    case PosixAclTag::kUserObj:
    case PosixAclTag::kOther:
    case PosixAclTag::kMask:
      return entry.permissions;
    case PosixAclTag::kUser:
    case PosixAclTag::kGroup:
    case PosixAclTag::kGroupObj:
      return entry.permissions & mask;
  }
  return entry.permissions;
}

}  // namespace

std::string_view TrustFailureName(TrustFailure failure) {
  switch (failure) {
    case TrustFailure::kNone:
      return "";
    case TrustFailure::kDescriptor:
      return "descriptor";
    case TrustFailure::kOwner:
      return "owner";
    case TrustFailure::kAcl:
      return "acl";
  }
  return "";
}

// The order matters: the owner and a malformed ACL refuse even a sticky folder. A root-owned
// folder of mode 1777 passes as an ancestor but fails with kAcl as the object itself.
TrustFailure CheckTrustedSecurity(const SecurityDescriptor& descriptor, bool /*for_folder*/,
                                  bool ancestor_only) {
  if (descriptor.owner_uid != kRootId) return TrustFailure::kOwner;
  std::optional<std::vector<PosixAclEntry>> acl;
  if (!descriptor.access_acl.empty()) {
    acl = ParsePosixAcl(descriptor.access_acl);
    if (!acl) return TrustFailure::kAcl;
  }
  // With the sticky bit only an entry's owner (root here) may delete or rename it, so writing to a
  // folder above the object then only lets others add entries.
  if (ancestor_only && S_ISDIR(descriptor.mode) && (descriptor.mode & S_ISVTX) != 0) {
    return TrustFailure::kNone;
  }
  // With an ACL the group bits of the mode show the mask, not the owning group's rights: a group
  // entry r-- under the mask rw- appears as 0664 though that group cannot write.
  const bool writable = acl ? AclGrantsWriteToOthers(*acl) : (descriptor.mode & kWriteBits) != 0;
  return writable ? TrustFailure::kAcl : TrustFailure::kNone;
}

bool IsRootOnlySecurity(const SecurityDescriptor& descriptor) {
  return IsUserOnlySecurity(descriptor, kRootId);
}

bool IsUserOnlySecurity(const SecurityDescriptor& descriptor, uint32_t uid) {
  constexpr uint32_t kGroupAndOtherBits = S_IRWXG | S_IRWXO;
  if (descriptor.owner_uid != uid) return false;
  // Without an ACL 0600 passes and 0640 does not.
  if (descriptor.access_acl.empty()) return (descriptor.mode & kGroupAndOtherBits) == 0;
  const std::optional<std::vector<PosixAclEntry>> acl = ParsePosixAcl(descriptor.access_acl);
  if (!acl) return false;
  uint16_t mask = kAclRead | kAclWrite | kAclExecute;
  for (const PosixAclEntry& entry : *acl) {
    if (entry.tag == PosixAclTag::kMask) mask = entry.permissions;
  }
  for (const PosixAclEntry& entry : *acl) {
    if (entry.tag == PosixAclTag::kUserObj || entry.tag == PosixAclTag::kMask) continue;
    // An entry the mask reduces to nothing is harmless whoever it names.
    if (EffectivePermissions(entry, mask) == 0) continue;
    const bool named = entry.tag == PosixAclTag::kUser || entry.tag == PosixAclTag::kGroup;
    // Id 0 passes as user or group, but `uid` only as a user: for uid 1000 an entry for group 1000
    // refuses, since equal numbers do not make them the same account.
    const bool allowed = named && (entry.id == kRootId ||
                                   (entry.tag == PosixAclTag::kUser && entry.id == uid));
    if (!allowed) return false;
  }
  return true;
}

std::optional<SecurityDescriptor> ReadSecurityDescriptor(int handle) {
  struct stat info {};
  if (::fstat(handle, &info) != 0) {
    SetLastErrorFromErrno();
    return std::nullopt;
  }
  SecurityDescriptor descriptor;
  descriptor.owner_uid = info.st_uid;
  descriptor.group_gid = info.st_gid;
  descriptor.mode = info.st_mode;
  // Room for the 4-byte header and 31 entries of 8 bytes. A longer list gives ERANGE and one more
  // try with the full size, so the loop runs at most twice.
  std::vector<uint8_t> buffer(256);
  for (;;) {
    const ssize_t got =
        ::fgetxattr(handle, "system.posix_acl_access", buffer.data(), buffer.size());
    if (got >= 0) {
      // Cut to the bytes received, so that no leftover zeros are parsed as entries.
      buffer.resize(static_cast<size_t>(got));
      descriptor.access_acl = std::move(buffer);
      return descriptor;
    }
    if (errno == ENODATA || errno == ENOTSUP)
      return descriptor;  // the mode bits are the whole rule
    if (errno != ERANGE || buffer.size() >= kMaxAclBytes) {
      SetLastError(errno == ERANGE ? kErrorInvalidData : Win32FromErrno(errno));
      return std::nullopt;
    }
    buffer.resize(kMaxAclBytes);
  }
}

}  // namespace kivovpn::platform
