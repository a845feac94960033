// The portable manifest ("KIVOVPN_PORTABLE_V1"): the text, carried as a resource of the package's
// kivovpn-runtime, that names the version and every file the new portable folder must hold
// besides the bundle's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/common/runtime/runtime_manifest.h"

namespace kivovpn::portable {

inline constexpr uint32_t kPortableManifestResourceId = 301;

inline constexpr std::string_view kPortableManifestHeaderLine = "KIVOVPN_PORTABLE_V1";
inline constexpr std::string_view kPortableManifestVersionPrefix = "version=";
inline constexpr std::string_view kPortableManifestExcludeLine =
    "exclude=kivovpn-runtime.exe;portable-runtime.manifest;kivovpn.portable;README-PORTABLE.txt";
inline constexpr std::string_view kPortableManifestFilePrefix = "file=";

inline constexpr size_t kMaxPortableManifestBytes = 524288;
inline constexpr size_t kPortableManifestHeaderLines = 3;
inline constexpr size_t kMinPortableManifestLines = 4;
inline constexpr size_t kMaxPortableManifestLines = 1027;
inline constexpr uint64_t kMaxPortableFileBytes = 536870912;
inline constexpr uint64_t kMaxPortableTotalBytes = 1073741824;

struct PortableManifest {
  integrity::RuntimeVersion version;
  // In line order; the path as written, the digest lower-cased.
  std::vector<runtime::ManifestFileEntry> entries;
};

// True and `manifest` filled when the whole text follows the format; `manifest` is written only
// on success.
bool ParsePortableManifest(std::span<const uint8_t> text, PortableManifest& manifest);

// The checks of one listed file (size, digest text, name): shared by the parser and by the check
// of a staged tree against a manifest it was given. `lowered` = the path lower-cased.
bool IsValidPortableManifestEntry(const runtime::ManifestFileEntry& entry, std::string& lowered);

}  // namespace kivovpn::portable
