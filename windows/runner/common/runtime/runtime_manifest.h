// The runtime manifest: the text, carried inside kivovpn-runtime, that names every file of the
// portable privileged runtime with its size and SHA-256, and the version of that runtime.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/runtime_version.h"

namespace kivovpn::runtime {

inline constexpr std::string_view kManifestHeaderLine = "KIVOVPN_RUNTIME_V1";
inline constexpr std::string_view kManifestVersionPrefix = "version=";
inline constexpr std::string_view kManifestIpcLine = "ipc=1";
inline constexpr std::string_view kManifestFilePrefix = "file=";
inline constexpr uint32_t kManifestIpcVersion = 1;

inline constexpr size_t kMaxManifestBytes = 65536;
inline constexpr size_t kMaxManifestLines = 131;
inline constexpr size_t kManifestHeaderLines = 3;
inline constexpr size_t kMaxManifestEntries = 128;
// Bound of one listed file and of all of them together.
inline constexpr uint64_t kMaxRuntimeBytes = 536870912;
inline constexpr size_t kMaxManifestPathBytes = 240;
inline constexpr size_t kMaxManifestPathComponents = 8;

struct ManifestFileEntry {
  std::string path;    // relative, "/" as separator, letter case as written
  uint64_t size = 0;
  std::string sha256;  // the line's digest text, A-Z lowered
};

struct RuntimeManifest {
  integrity::RuntimeVersion version;
  uint32_t ipc = 0;
  std::vector<ManifestFileEntry> entries;  // in the order of the text
  std::string digest;  // lowercase SHA-256 of the whole text, final line feed included
};

// The files every runtime must list, compared without regard to ASCII case. A manifest may list
// more (licence and notice texts).
inline constexpr std::array<std::string_view, 24> kExpectedRuntimeFiles = {
    "kivovpn-service",
    "lz4.so",
    "libssl-3-x64.so",
    "libcrypto-3-x64.so",
    "tunnel.so",
    "wireguard.so",
    "concrt140.so",
    "msvcp140.so",
    "msvcp140_1.so",
    "msvcp140_2.so",
    "msvcp140_atomic_wait.so",
    "msvcp140_codecvt_ids.so",
    "vcruntime140.so",
    "openvpn-dco/notice.md",
    "openvpn-dco/win10/ovpn-dco.inf",
    "openvpn-dco/win10/ovpn-dco.cat",
    "openvpn-dco/win10/ovpn-dco.sys",
    "openvpn-dco/win11/ovpn-dco.inf",
    "openvpn-dco/win11/ovpn-dco.cat",
    "openvpn-dco/win11/ovpn-dco.sys",
    "third_party_notices.md",
    "wireguard_notice.md",
    "licenses/openvpn3-corresponding-source.zip",
    "vcruntime140_1.so",
};

// Parses and validates the whole text. On success fills *manifest and gives code 0; any refusal
// leaves *manifest untouched and gives kErrorInvalidData. The code is also the last error.
bool ParseRuntimeManifest(std::span<const uint8_t> text, RuntimeManifest* manifest,
                          uint32_t* code = nullptr);

// The semantic checks; run by the parser and again by every user of a manifest before use.
bool ValidateRuntimeManifest(const RuntimeManifest& manifest);

// The name rules of one listed path. They are the format's own, shared with every platform, so
// they keep the reserved device names of other systems.
bool IsValidManifestPath(std::string_view path);

}  // namespace kivovpn::runtime
