/*
 * Verifies that a runtime folder is the one its manifest names and holds the listed files and
 * nothing else. VerifyRuntimeTree compares the path, then VerifyRuntimeFolder holds the folder
 * chain, opens and hashes the listed files, and walks the tree. The hashing pass finds missing or
 * altered files, and the walk finds extra ones, so neither can be dropped. Descriptors gather in
 * two vectors that live until the verdict is reached, and the first refusal sets the error code.
 */
#include "windows/runner/common/runtime/runtime_folder_verification.h"

#include <optional>
#include <system_error>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/runtime/portable_runtime_folder.h"
#include "windows/runner/common/runtime/safe_path.h"
#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {
namespace {

// Counts the folder itself and the root, so /usr/lib/x takes four entries.
constexpr size_t kMaxChainEntries = 64;

bool Refuse(uint32_t& code, uint32_t error) {
  code = error;
  return false;
}

// In the sorted set, the first path not below the prefix is a match if there is one. The added
// slash keeps the folder lib from matching lib2/a.so. A folder that leads to no listed file is
// refused, even when empty.
bool LeadsToListedFile(const ExpectedPathSet& expected, const std::string& relative_folder) {
  const std::string prefix = relative_folder + "/";
  const auto it = expected.lower_bound(prefix);
  return it != expected.end() && it->starts_with(prefix);
}

// A listed file found by the walk: opened without following links, single-named, writable by root
// only. It is closed again at once; the files that matter are held by OpenVerifiedManifestFiles.
bool IsTrustedListedFile(const std::filesystem::path& path) {
  platform::HoldRequest request;
  request.kind = platform::HeldKind::kRegularFile;
  request.single_link = true;
  request.check_trust = true;
  return platform::HeldFile::Hold(path, request).IsOpen();
}

// listing_error is set only when reading the folder itself fails. Other refusals return false with
// it clear, which is how WalkRuntimeDirectory tells the two apart.
bool WalkEntries(const std::filesystem::path& root, const std::filesystem::path& folder,
                 const ExpectedPathSet& expected, std::vector<platform::HeldFile>& held,
                 std::error_code& listing_error) {
  std::filesystem::directory_iterator it(folder, listing_error);
  if (listing_error) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(listing_error)) {
    if (listing_error) return false;
    // Kept apart from listing_error, so that trouble with one entry is not reported as a failed
    // listing.
    std::error_code status_error;
    const std::filesystem::file_status status = it->symlink_status(status_error);
    if (status_error) return false;
    const std::filesystem::path& full = it->path();
    // Put in the manifest's form, relative to the runtime root and not to the current subfolder:
    // /r/lib/a.so under /r becomes lib/a.so.
    const std::string relative = full.lexically_relative(root).generic_string();
    switch (status.type()) {
      case std::filesystem::file_type::directory: {
        // Codes from deeper levels are dropped, because the caller reports a refusal below the
        // root as access denied.
        uint32_t ignored = platform::kErrorSuccess;
        if (!LeadsToListedFile(expected, relative)) return false;
        // The subfolder is held before it is listed, and its descriptor stays in held while the
        // rest of the tree is walked.
        if (!HoldTrustedDirectory(held, full, /*ancestor_only=*/false, ignored)) return false;
        if (!WalkRuntimeDirectory(root, full, expected, held, ignored)) return false;
        break;
      }
      case std::filesystem::file_type::regular:
        if (!expected.contains(relative) || !IsTrustedListedFile(full)) return false;
        break;
      default:  // links, sockets, pipes, devices
        return false;
    }
  }
  // A failed increment ends the loop like a normal end does, so the error decides here.
  return !listing_error;
}

}  // namespace

bool HoldTrustedDirectory(std::vector<platform::HeldFile>& held,
                          const std::filesystem::path& folder, bool ancestor_only,
                          uint32_t& code) {
  platform::HoldRequest request;
  request.kind = platform::HeldKind::kDirectory;
  request.check_trust = true;
  request.ancestor_only = ancestor_only;
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  platform::HeldFile directory = platform::HeldFile::Hold(folder, request, &failure);
  if (!directory.IsOpen()) {
    // Read at once, before a later call can change it. Only a failed open passes its own error on;
    // a folder that opened but broke a rule gives access denied, as does an open that left no
    // error.
    const uint32_t error = platform::GetLastError();
    const bool failed_open = failure == platform::HoldFailure::kOpen && error != platform::kErrorSuccess;
    return Refuse(code, failed_open ? error : platform::kErrorAccessDenied);
  }
  held.push_back(std::move(directory));
  code = platform::kErrorSuccess;
  return true;
}

bool HoldTrustedDirectoryChain(std::vector<platform::HeldFile>& held,
                               const std::filesystem::path& folder, uint32_t& code) {
  if (!IsSafeAbsolutePath(folder.native())) return Refuse(code, platform::kErrorInvalidName);
  std::vector<std::filesystem::path> chain;
  // Collected from the folder upwards; the root, being its own parent, is added last and ends the
  // loop.
  for (std::filesystem::path entry = folder;; entry = entry.parent_path()) {
    if (chain.size() == kMaxChainEntries) return Refuse(code, platform::kErrorInvalidName);
    chain.push_back(entry);
    if (entry == entry.parent_path()) break;
  }
  // Held from the root down, so each folder is reached after the ones above it are held. Only the
  // last one, the folder itself, gets the full rule instead of the ancestor rule.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const bool ancestor = *it != folder;
    if (!HoldTrustedDirectory(held, *it, ancestor, code)) return false;
  }
  return true;
}

// On success, opened has gained one file per manifest entry, in manifest order. After a refusal it
// still has those that passed earlier, and the caller's vector decides when they close.
bool OpenVerifiedManifestFiles(const std::filesystem::path& folder, const RuntimeManifest& manifest,
                               std::vector<integrity::OpenedFile>& opened, uint32_t& code) {
  if (!ValidateRuntimeManifest(manifest) || !IsSafeAbsolutePath(folder.native())) {
    return Refuse(code, platform::kErrorInvalidData);
  }
  for (const ManifestFileEntry& entry : manifest.entries) {
    integrity::OpenedFile file;
    if (!integrity::OpenRegularFile(file, folder / entry.path, /*lock_folders=*/true)) {
      return Refuse(code, platform::kErrorInvalidData);
    }
    const std::optional<uint64_t> size = file.Size();
    // The size is compared first, so a file of the wrong length is refused without being hashed.
    if (!size || *size != entry.size || !integrity::HashFileSha256(file.file(), entry.sha256)) {
      return Refuse(code, platform::kErrorInvalidData);
    }
    opened.push_back(std::move(file));
  }
  code = platform::kErrorSuccess;
  return true;
}

// Calls WalkEntries, which calls back here for each subfolder, and turns its result into an error
// code. The root stays the same through the recursion, while folder moves down.
bool WalkRuntimeDirectory(const std::filesystem::path& root, const std::filesystem::path& folder,
                          const ExpectedPathSet& expected, std::vector<platform::HeldFile>& held,
                          uint32_t& code) {
  std::error_code listing_error;
  if (WalkEntries(root, folder, expected, held, listing_error)) {
    code = platform::kErrorSuccess;
    return true;
  }
  // Only the runtime folder's own listing passes its error on; below it every refusal is a denial.
  if (listing_error && folder == root) {
    return Refuse(code, platform::Win32FromErrno(listing_error.value()));
  }
  return Refuse(code, platform::kErrorAccessDenied);
}

bool VerifyRuntimeFolder(const std::filesystem::path& folder, const RuntimeManifest& manifest,
                         std::vector<platform::HeldFile>& held,
                         std::vector<integrity::OpenedFile>& opened, uint32_t& code) {
  // The chain comes first, so the folders are already held when files are opened through them. The
  // walk comes last, while the hashed files are still open.
  if (!HoldTrustedDirectoryChain(held, folder, code)) return false;
  if (!OpenVerifiedManifestFiles(folder, manifest, opened, code)) return false;
  ExpectedPathSet expected;
  for (const ManifestFileEntry& entry : manifest.entries) expected.insert(entry.path);
  return WalkRuntimeDirectory(folder, folder, expected, held, code);
}

bool VerifyRuntimeTree(const std::filesystem::path& folder, const RuntimeManifest& manifest,
                       const platform::SystemPaths& paths, uint32_t* code) {
  uint32_t result = platform::kErrorSuccess;
  bool accepted = false;
  {
    const std::filesystem::path expected = GetPortableRuntimeFolder(manifest, paths);
    // Compared as plain strings, so another spelling of the same folder, such as one with a
    // doubled slash, is refused. An invalid manifest yields an empty path and ends here too.
    if (expected.empty() || folder.native() != expected.native()) {
      result = platform::kErrorInvalidName;
    } else {
      std::vector<platform::HeldFile> held;
      std::vector<integrity::OpenedFile> opened;
      accepted = VerifyRuntimeFolder(folder, manifest, held, opened, result);
    }
  }  // every file and folder is closed here, whatever the result
  if (code != nullptr) *code = result;
  // Set after the block above, because closing the held files and folders could otherwise
  // overwrite the last error.
  platform::SetLastError(result);
  return accepted;
}

}  // namespace kivovpn::runtime
