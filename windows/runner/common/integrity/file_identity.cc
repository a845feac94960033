/*
 * Splits a held object's device and inode numbers into three 32-bit fields: device 0x100000002
 * gives serial 3, inode 0x500000007 gives indexes 5 and 7.
 */
#include "windows/runner/common/integrity/file_identity.h"

namespace kivovpn::integrity {

std::optional<FileIdentity> GetFileIdentity(const platform::HeldFile& file) {
  platform::HeldFileStatus status;
  if (!file.Status(status)) return std::nullopt;
  return FileIdentity{
      .volume_serial = static_cast<uint32_t>(status.device ^ (status.device >> 32)),
      .index_high = static_cast<uint32_t>(status.inode >> 32),
      .index_low = static_cast<uint32_t>(status.inode),
  };
}

}  // namespace kivovpn::integrity
