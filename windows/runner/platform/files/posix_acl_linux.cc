/*
 * Converts between the byte form of a POSIX ACL attribute and a list of entries, and applies it to
 * an open descriptor. Reading goes from fgetxattr to ParsePosixAcl; writing goes from
 * SerializePosixAcl to fsetxattr, with an empty list turned into a removal. SetProtectedSecurity
 * uses that removal for both lists, between setting the owner and the mode. The functions that
 * take a descriptor return Win32 codes translated from errno, and no state is kept between calls.
 */
#include "windows/runner/platform/files/posix_acl_linux.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kAclXattrVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;
// The kernel's limit of one attribute value.
constexpr size_t kMaxAttributeSize = 65536;

const char* AttributeName(PosixAclKind kind) {
  return kind == PosixAclKind::kAccess ? "system.posix_acl_access" : "system.posix_acl_default";
}

// Built by shifts, so the result does not depend on the machine's byte order or on alignment. The
// caller must pass at least four bytes, since the indexing is unchecked.
uint32_t ReadLe32(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint16_t ReadLe16(std::span<const uint8_t> bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// Emits the low `size` bytes, lowest first: 0x0102 with size 2 becomes 02 01.
void AppendLe(std::vector<uint8_t>& out, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool IsKnownTag(uint16_t tag) {
  switch (static_cast<PosixAclTag>(tag)) {
    case PosixAclTag::kUserObj:
    case PosixAclTag::kUser:
    case PosixAclTag::kGroupObj:
    case PosixAclTag::kGroup:
    case PosixAclTag::kMask:
    case PosixAclTag::kOther:
      return true;
  }
  return false;
}

// Attributes a file system does not support count as absent, as does a missing attribute.
bool IsAbsent(int error_number) {
  return error_number == ENODATA || error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

}  // namespace

std::optional<std::vector<PosixAclEntry>> ParsePosixAcl(std::span<const uint8_t> bytes) {
  // The length test has to come first, because ReadLe32 indexes four bytes.
  if (bytes.size() < kHeaderSize || ReadLe32(bytes) != kAclXattrVersion) return std::nullopt;
  const auto body = bytes.subspan(kHeaderSize);
  // 44 bytes leave a body of 40, five entries; 43 leave 39 and are refused. A bare header is valid
  // and gives an empty list.
  if (body.size() % kEntrySize != 0) return std::nullopt;
  std::vector<PosixAclEntry> entries;
  entries.reserve(body.size() / kEntrySize);
  for (size_t offset = 0; offset < body.size(); offset += kEntrySize) {
    const auto raw = body.subspan(offset, kEntrySize);
    const uint16_t tag = ReadLe16(raw);
    const uint16_t permissions = ReadLe16(raw.subspan(2));
    if (!IsKnownTag(tag) || (permissions & ~(kAclRead | kAclWrite | kAclExecute)) != 0) {
      return std::nullopt;
    }
    // Each entry holds the tag at byte 0, the permissions at 2 and the id at 4.
    entries.push_back({static_cast<PosixAclTag>(tag), permissions, ReadLe32(raw.subspan(4))});
  }
  return entries;
}

std::vector<uint8_t> SerializePosixAcl(std::span<const PosixAclEntry> entries) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + entries.size() * kEntrySize);
  AppendLe(out, kAclXattrVersion, 4);
  for (const auto& entry : entries) {
    AppendLe(out, static_cast<uint16_t>(entry.tag), 2);
    AppendLe(out, entry.permissions, 2);
    AppendLe(out, entry.id, 4);
  }
  return out;
}

uint32_t ReadPosixAcl(int fd, PosixAclKind kind, std::vector<PosixAclEntry>& entries) {
  entries.clear();
  // A buffer of the largest possible size needs no separate size query, whose answer could be
  // outdated by the time of the read.
  std::vector<uint8_t> buffer(kMaxAttributeSize);
  const ssize_t size = ::fgetxattr(fd, AttributeName(kind), buffer.data(), buffer.size());
  if (size < 0) return IsAbsent(errno) ? kErrorSuccess : Win32FromErrno(errno);
  auto parsed = ParsePosixAcl(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(size)));
  if (!parsed) return kErrorInvalidData;
  entries = std::move(*parsed);
  return kErrorSuccess;
}

uint32_t WritePosixAcl(int fd, PosixAclKind kind, std::span<const PosixAclEntry> entries) {
  if (entries.empty()) {
    if (::fremovexattr(fd, AttributeName(kind)) != 0 && !IsAbsent(errno)) {
      return Win32FromErrno(errno);
    }
    return kErrorSuccess;
  }
  const auto bytes = SerializePosixAcl(entries);
  if (::fsetxattr(fd, AttributeName(kind), bytes.data(), bytes.size(), 0) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

uint32_t SetProtectedSecurity(int fd, uint32_t uid, uint32_t gid, uint32_t mode) {
  // The owner changes before the mode, because fchown can clear the set-user-ID and set-group-ID
  // bits that fchmod is asked to set.
  if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return Win32FromErrno(errno);
  }
  // The first error ends the work, with the steps before it already in force.
  for (const auto kind : {PosixAclKind::kDefault, PosixAclKind::kAccess}) {
    if (const uint32_t error = WritePosixAcl(fd, kind, {}); error != kErrorSuccess) return error;
  }
  // After the access list is gone the mode alone decides; fchmod sets it exactly, past the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return Win32FromErrno(errno);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
