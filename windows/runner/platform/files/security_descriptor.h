// Who may change a file or folder, and the trust rule on it: the stand-in for an owner and a DACL
// is the owner, the mode bits and the POSIX access ACL of the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kivovpn::platform {

struct SecurityDescriptor {
  uint32_t owner_uid = 0;
  uint32_t group_gid = 0;
  uint32_t mode = 0;                // st_mode: type and permission bits, sticky bit included
  std::vector<uint8_t> access_acl;  // the raw "system.posix_acl_access" value; empty when none
};

// The step of the trust rule that refused, named as callers report it.
enum class TrustFailure { kNone, kDescriptor, kOwner, kAcl };

// "descriptor", "owner", "acl"; empty for kNone.
std::string_view TrustFailureName(TrustFailure failure);

// The trust rule. The owner must be root (uid 0). Nobody but root may write: no write bit for the
// owning group or others, and no named ACL entry (after the mask) granting write to a user other
// than root or to a group other than root's. A folder above the object under examination
// (`ancestor_only`) may grant write to others only together with the sticky bit, because then
// nobody but root can delete, rename or replace the root-owned entries in it (adding new entries
// stays open). `for_folder` names a folder; on Linux writing to a folder and deleting its children
// are the same right, so it needs no rule of its own. An ACL value that does not parse refuses with
// kAcl.
TrustFailure CheckTrustedSecurity(const SecurityDescriptor& descriptor, bool for_folder,
                                  bool ancestor_only);

// The stand-in for a protected DACL whose every allowing entry either grants nothing or names
// SYSTEM or Administrators: owned by root, nothing granted to the owning group or to others, and no
// named ACL entry granting anything (after the mask) to a user or group other than root's. Stricter
// than the trust rule: it refuses reading too, for objects that hold secrets.
bool IsRootOnlySecurity(const SecurityDescriptor& descriptor);

// The same for an object of one user: owned by `uid`, nothing granted to the owning group or to
// others, and named ACL entries granting anything only to that user or to root's user or group
// (a protected DACL that allows the user and SYSTEM alone).
bool IsUserOnlySecurity(const SecurityDescriptor& descriptor, uint32_t uid);

// Reads the descriptor of an open object (fstat and its access ACL); empty and the thread's last
// error on failure.
std::optional<SecurityDescriptor> ReadSecurityDescriptor(int handle);

}  // namespace kivovpn::platform
