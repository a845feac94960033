// The proof that an extracted portable bundle is a complete portable installation of exactly the
// announced version, every program signed by the running client's own signer, its files exactly
// those its portable manifest lists.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/common/update/update_failure.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::update {

// The bundle's programs (version and signer tested), by their names at the top level.
inline constexpr std::string_view kRuntimeLauncherName = "kivovpn-runtime";
inline constexpr std::array<std::string_view, 4> kBundlePrograms = {
    "kivovpn_windows", "kivovpn-service", kRuntimeLauncherName, "kivovpn-update"};
inline constexpr std::string_view kApplicationModuleName = "data/app.so";
inline constexpr std::string_view kPortableRuntimeManifestName = "portable-runtime.manifest";

// Every file a bundle must hold (lower-case relative names), besides the marker.
inline constexpr std::array<std::string_view, 8> kRequiredBundleFiles = {
    "kivovpn_windows",   "kivovpn-service",      kRuntimeLauncherName,         "kivovpn-update",
    "kivovpn_engine.so", kApplicationModuleName, kPortableRuntimeManifestName, "kivovpn_tray.ico"};

// The extension of a file name: from its last '.' unless that is the first character; "." and
// ".." have none; a name ending in '.' has ".".
std::string_view FileExtension(std::string_view name);

// Checks the extracted bundle folder in order: the portable target test, the tree listing, each
// file (size, unique name, image and signature tests, program signer and version, the application
// module's ELF header), the required files, the runtime manifest (resource 300 of the launcher)
// against the bundle, `portable-runtime.manifest` against it, then the portable manifest (resource
// 301) against the tree. Every file examined stays open until it returns.
bool VerifyPortableBundle(
    const std::filesystem::path& bundle, const integrity::RuntimeVersion& expected_version,
    std::span<const uint8_t> expected_signer, UpdateFailure* failure,
    const platform::SystemPaths& paths = platform::SystemPaths::FromEnvironment());

// True when the bundle's files, apart from the bundle's own (the portable bundle names and this
// build's launcher, which carries the manifest), are exactly the listed entries with their sizes
// and SHA-256 digests.
bool VerifyStagedTree(const std::filesystem::path& bundle,
                      const std::vector<runtime::ManifestFileEntry>& entries,
                      UpdateFailure* failure);

}  // namespace kivovpn::update
