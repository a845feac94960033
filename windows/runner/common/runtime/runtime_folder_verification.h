// The check that a portable runtime folder is exactly what its manifest names: the folder the
// manifest derives, trusted from "/" down, every listed file with its size and SHA-256, nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::runtime {

// The listed paths, "/" as separator, as written (names are compared case-sensitively here).
using ExpectedPathSet = std::set<std::string, std::less<>>;

// Codes, also set as the last error: 0; kErrorInvalidName when `folder` is not the manifest's
// runtime folder (GetPortableRuntimeFolder) or not a safe absolute path of at most 64 levels;
// kErrorAccessDenied for an untrusted owner or permissions, a link, a wrong object type or an
// unexpected file or folder; kErrorInvalidData for an invalid manifest or a listed file missing,
// linked or of another size or SHA-256; otherwise the error of a failed open of a folder of the
// chain or of the failed listing of the runtime folder itself. Everything opened is closed again
// before it returns: keeping the runtime unchanged afterwards is the install-location check's task.
bool VerifyRuntimeTree(const std::filesystem::path& folder, const RuntimeManifest& manifest,
                       const platform::SystemPaths& paths, uint32_t* code = nullptr);

// The chain, the listed files, then the walk; the first refusal ends it with that step's code.
bool VerifyRuntimeFolder(const std::filesystem::path& folder, const RuntimeManifest& manifest,
                         std::vector<platform::HeldFile>& held,
                         std::vector<integrity::OpenedFile>& opened, uint32_t& code);

// Holds "/" and every folder down to `folder`: the folders above it trusted as ancestors, the
// folder itself by the full rule.
bool HoldTrustedDirectoryChain(std::vector<platform::HeldFile>& held,
                               const std::filesystem::path& folder, uint32_t& code);

// Holds one trusted folder (a failed open gives its error, any other refusal kErrorAccessDenied).
bool HoldTrustedDirectory(std::vector<platform::HeldFile>& held,
                          const std::filesystem::path& folder, bool ancestor_only,
                          uint32_t& code);

// Opens every listed file below `folder` as a single-named regular file and checks its size and
// SHA-256; the accepted files stay open in `opened`. Any refusal: kErrorInvalidData.
bool OpenVerifiedManifestFiles(const std::filesystem::path& folder, const RuntimeManifest& manifest,
                               std::vector<integrity::OpenedFile>& opened, uint32_t& code);

// Every entry below `folder` must be a listed file or a folder leading to one, and pass the trust
// rule; links and other objects are refused.
bool WalkRuntimeDirectory(const std::filesystem::path& root, const std::filesystem::path& folder,
                          const ExpectedPathSet& expected, std::vector<platform::HeldFile>& held,
                          uint32_t& code);

}  // namespace kivovpn::runtime
