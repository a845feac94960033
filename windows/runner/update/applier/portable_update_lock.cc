/*
 * Derives a lock name from a folder path and takes that lock as an flock on a file.
 * PortableTargetHash turns the path into a number, PortableUpdateLockName makes a file name of it,
 * and TakePortableUpdateLock hands the locked descriptor to the caller, whose lock lasts as long
 * as that descriptor is open.
 */
#include "windows/runner/update/applier/portable_update_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "windows/runner/common/integrity/utf8_to_wide.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::update {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001B3ULL;

void HashUnit(uint64_t& hash, uint16_t unit) {
  if (unit >= 'A' && unit <= 'Z') unit = static_cast<uint16_t>(unit - 'A' + 'a');
  hash ^= unit;
  hash *= kFnvPrime;
}

}  // namespace

std::optional<uint64_t> PortableTargetHash(std::string_view target) {
  // The decoding below relies on this check: it reads continuation bytes without testing the end
  // of the string.
  if (!integrity::IsWellFormedUtf8(target)) return std::nullopt;
  uint64_t hash = kFnvOffsetBasis;
  size_t i = 0;
  while (i < target.size()) {
    const auto lead = static_cast<uint8_t>(target[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t code_point = length == 1   ? lead
                          : length == 2 ? lead & 0x1Fu
                          : length == 3 ? lead & 0x0Fu
                                        : lead & 0x07u;
    for (size_t k = 1; k < length; ++k) {
      code_point = (code_point << 6) | (static_cast<uint8_t>(target[i + k]) & 0x3Fu);
    }
    i += length;
    if (code_point < 0x10000) {
      HashUnit(hash, static_cast<uint16_t>(code_point));
    } else {
      // Beyond 16 bits a code point is hashed as a surrogate pair: U+1F600 leaves 0xF600, which
      // gives 0xD83D and 0xDE00.
      code_point -= 0x10000;
      HashUnit(hash, static_cast<uint16_t>(0xD800 + (code_point >> 10)));
      HashUnit(hash, static_cast<uint16_t>(0xDC00 + (code_point & 0x3FF)));
    }
  }
  return hash;
}

std::string PortableUpdateLockName(uint64_t hash) {
  return std::string(kPortableUpdateLockPrefix) + std::to_string(hash);
}

uint32_t TakePortableUpdateLock(const std::filesystem::path& folder, const std::string& name,
                                platform::UniqueHandle& lock) {
  // A file left by an earlier run is simply opened again, as the flock and not the file's
  // existence marks an update. O_CLOEXEC keeps programs started later from holding the lock on.
  platform::UniqueHandle file(
      ::open((folder / name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.IsValid() || ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) return platform::kErrorBusy;
  lock = std::move(file);
  return platform::kErrorSuccess;
}

}  // namespace kivovpn::update
