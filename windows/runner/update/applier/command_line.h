// The applier's command line: one of two fixed shapes, every switch at its own position and equal
// to the whole argument. Anything else is refused before any other work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/common/integrity/runtime_version.h"

namespace kivovpn::update {

enum class UpdaterMode { kInstaller, kPortable };

struct UpdaterArguments {
  UpdaterMode mode = UpdaterMode::kInstaller;
  std::string source;
  std::string sha256;  // 64 lowercase hex digits
  integrity::RuntimeVersion version;
  // Portable mode only.
  std::string target;
  uint64_t parent_handle = 0;
  uint64_t ready_handle = 0;
};

inline constexpr size_t kInstallerArgumentCount = 8;
inline constexpr size_t kPortableArgumentCount = 14;

// Exactly 64 characters, each 0-9 or a-f.
bool IsLowerHex64(std::string_view text);

// A non-empty run of 0-9 (leading zeros allowed) that fits 64 bits unsigned and is not 0.
bool ParseHandleValue(std::string_view text, uint64_t& value);

// argv[0] is the program. Empty for any command line but the two accepted shapes.
std::optional<UpdaterArguments> ParseUpdaterCommandLine(std::span<const std::string> argv);

}  // namespace kivovpn::update
