// One portable update per portable folder at a time: a lock in the user's runtime folder named
// after the folder's path, held until the applier ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::update {

inline constexpr std::string_view kPortableUpdateLockPrefix = "KivoVPN-PortableUpdate-";

// 64-bit FNV-1a over the UTF-16 units of the path, A to Z lowered (no other letter changes), each
// unit XORed in whole. Empty when the path is not well-formed UTF-8.
std::optional<uint64_t> PortableTargetHash(std::string_view target);

// The prefix and the hash in decimal, without leading zeros.
std::string PortableUpdateLockName(uint64_t hash);

// Takes the lock file `name` in `folder` without waiting. kErrorBusy when another process holds
// it or it cannot be made; the returned descriptor holds it.
uint32_t TakePortableUpdateLock(const std::filesystem::path& folder, const std::string& name,
                                platform::UniqueHandle& lock);

}  // namespace kivovpn::update
