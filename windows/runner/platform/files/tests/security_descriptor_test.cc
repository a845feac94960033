/*
 * Runs two checks over hand-made security descriptors, which hold owner, group, mode with its file
 * type bits, and raw ACL bytes that are empty when there is no ACL. The first check concerns who
 * may write and is more lenient on some folders above; the second also counts reading. Both tests
 * walk a table, and the well-formed ACLs in it are built with SerializePosixAcl.
 */
#include "windows/runner/platform/files/security_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kDir = 0040000;
constexpr uint32_t kFile = 0100000;

// Wraps the named entries in a full ACL where the owning group and others have r-x, so that, the
// owner aside, a write right can come only from a named entry, and then only if `mask` has the
// write bit.
std::vector<uint8_t> Acl(std::vector<PosixAclEntry> named, uint16_t mask) {
  std::vector<PosixAclEntry> entries = {{PosixAclTag::kUserObj, 7, kAclUndefinedId}};
  entries.insert(entries.end(), named.begin(), named.end());
  entries.push_back({PosixAclTag::kGroupObj, 5, kAclUndefinedId});
  entries.push_back({PosixAclTag::kMask, mask, kAclUndefinedId});
  entries.push_back({PosixAclTag::kOther, 5, kAclUndefinedId});
  return SerializePosixAcl(entries);
}

TEST(CheckTrustedSecurity, OwnerRootAndWritableByRootOnly) {
  struct Case {
    const char* name;
    SecurityDescriptor descriptor;
    bool ancestor_only;
    TrustFailure expected;
  };
  // With an ACL, the group bits of the mode hold the mask and not the owning group's rights. Mode
  // 0674 therefore passes when the named writers are root's, and a mask of 5 cuts user 1234's 7 to
  // 7 & 5 = 5, which lacks the write bit (2). Sticky excuses writers on a folder above, since they
  // cannot remove or rename root's entries there, but it excuses neither a foreign owner nor an
  // ACL that does not parse.
  const Case cases[] = {
      {"root file 0644", {0, 0, kFile | 0644, {}}, false, TrustFailure::kNone},
      {"root folder 0755", {0, 0, kDir | 0755, {}}, false, TrustFailure::kNone},
      {"user's file", {1000, 0, kFile | 0644, {}}, false, TrustFailure::kOwner},
      {"user's folder above", {1000, 0, kDir | 01755, {}}, true, TrustFailure::kOwner},
      {"group write, even root's group", {0, 0, kFile | 0664, {}}, false, TrustFailure::kAcl},
      {"others write", {0, 0, kFile | 0646, {}}, false, TrustFailure::kAcl},
      {"folder above, others write", {0, 0, kDir | 0777, {}}, true, TrustFailure::kAcl},
      {"folder above, others write, sticky", {0, 0, kDir | 01777, {}}, true, TrustFailure::kNone},
      {"sticky file is no folder", {0, 0, kFile | 01666, {}}, true, TrustFailure::kAcl},
      {"ACL: named user 1234 writes",
       {0, 0, kFile | 0674, Acl({{PosixAclTag::kUser, 6, 1234}}, 7)},
       false,
       TrustFailure::kAcl},
      {"ACL: named group 1234 writes",
       {0, 0, kFile | 0674, Acl({{PosixAclTag::kGroup, 6, 1234}}, 7)},
       false,
       TrustFailure::kAcl},
      {"ACL: root user and group write",
       {0, 0, kFile | 0674, Acl({{PosixAclTag::kUser, 7, 0}, {PosixAclTag::kGroup, 7, 0}}, 7)},
       false,
       TrustFailure::kNone},
      {"ACL: mask removes the write",
       {0, 0, kFile | 0654, Acl({{PosixAclTag::kUser, 7, 1234}}, 5)},
       false,
       TrustFailure::kNone},
      {"ACL: sticky folder above",
       {0, 0, kDir | 01775, Acl({{PosixAclTag::kUser, 7, 1234}}, 7)},
       true,
       TrustFailure::kNone},
      {"ACL does not parse", {0, 0, kFile | 0644, {2, 0, 0, 0, 1}}, false, TrustFailure::kAcl},
      {"ACL does not parse, sticky folder above",
       {0, 0, kDir | 01777, {9, 0, 0, 0}},
       true,
       TrustFailure::kAcl},
  };
  for (const Case& c : cases) {
    // The folder argument follows from the row's own type bits: 0100000 & 0040000 is 0, so file
    // rows pass false.
    EXPECT_EQ(CheckTrustedSecurity(c.descriptor, (c.descriptor.mode & kDir) != 0, c.ancestor_only),
              c.expected)
        << c.name;
  }
}

TEST(IsRootOnlySecurity, NobodyButRootMayReadOrWrite) {
  struct Case {
    const char* name;
    SecurityDescriptor descriptor;
    bool expected;
  };
  // Unlike Acl above, this takes the entries just as the row lists them, so a row can leave out
  // the mask or give others no rights.
  const auto acl = [](std::vector<PosixAclEntry> entries) { return SerializePosixAcl(entries); };
  const PosixAclEntry owner{PosixAclTag::kUserObj, 6, kAclUndefinedId};
  const PosixAclEntry group_none{PosixAclTag::kGroupObj, 0, kAclUndefinedId};
  const PosixAclEntry other_none{PosixAclTag::kOther, 0, kAclUndefinedId};
  // Mode 0660 is accepted where the group's 6 is only the mask over entries for id 0, while a
  // malformed ACL fails although 0600 alone would pass.
  const Case cases[] = {
      {"root file 0600", {0, 0, kFile | 0600, {}}, true},
      {"root folder 0700", {0, 0, kDir | 0700, {}}, true},
      {"user's file 0600", {1000, 0, kFile | 0600, {}}, false},
      {"group may read", {0, 0, kFile | 0640, {}}, false},
      {"others may read", {0, 0, kFile | 0604, {}}, false},
      {"ACL: root's user and group",
       {0, 0, kFile | 0660,
        acl({owner,
             {PosixAclTag::kUser, 6, 0},
             group_none,
             {PosixAclTag::kGroup, 4, 0},
             {PosixAclTag::kMask, 6, kAclUndefinedId},
             other_none})},
       true},
      {"ACL: named user 1234 reads",
       {0, 0, kFile | 0640,
        acl({owner,
             {PosixAclTag::kUser, 4, 1234},
             group_none,
             {PosixAclTag::kMask, 4, kAclUndefinedId},
             other_none})},
       false},
      {"ACL: the mask leaves user 1234 nothing",
       {0, 0, kFile | 0600,
        acl({owner,
             {PosixAclTag::kUser, 6, 1234},
             group_none,
             {PosixAclTag::kMask, 0, kAclUndefinedId},
             other_none})},
       true},
      {"ACL: others may read",
       {0, 0, kFile | 0604, acl({owner, group_none, {PosixAclTag::kOther, 4, kAclUndefinedId}})},
       false},
      {"ACL does not parse", {0, 0, kFile | 0600, {9, 0, 0, 0}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRootOnlySecurity(c.descriptor), c.expected) << c.name;
}

}  // namespace
}  // namespace kivovpn::platform
