// The identity of an open file, as the lease records the installed service's executable: volume
// serial number and 64-bit file index, here folded from the device number and the inode number.
#pragma once

#include <cstdint>
#include <optional>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::integrity {

struct FileIdentity {
  uint32_t volume_serial = 0;  // st_dev folded to 32 bits (high half XOR low half)
  uint32_t index_high = 0;     // st_ino, high 32 bits
  uint32_t index_low = 0;      // st_ino, low 32 bits
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the held object; empty and the thread's last error on failure.
std::optional<FileIdentity> GetFileIdentity(const platform::HeldFile& file);

}  // namespace kivovpn::integrity
