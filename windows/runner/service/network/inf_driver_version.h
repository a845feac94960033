// The driver version a driver package declares: the second field of the first DriverVer line of
// its INF's [Version] section. The INF is outside input, read as bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace kivovpn::network {

// INFs larger than this are refused rather than read.
inline constexpr size_t kMaxInfSize = 1024 * 1024;
// The longest version field that is looked at.
inline constexpr size_t kMaxInfVersionFieldLength = 64;

// The packed version (dco_driver_version.h) or 0 when the INF declares none that parses. Takes
// UTF-8 (with or without a byte order mark) and UTF-16LE with its byte order mark; section and key
// names compare case-insensitively; ';' outside double quotes starts a comment; a quoted field
// loses its quotes. Never throws on any input.
uint64_t ParseInfDriverVersion(std::span<const uint8_t> inf);

// The same for the INF at `path`; 0 when it cannot be read or exceeds kMaxInfSize.
uint64_t ReadInfDriverVersion(const std::filesystem::path& path);

}  // namespace kivovpn::network
