/*
 * Holds the folders of an absolute path open one by one, from the root down. HoldDirectoryChain
 * first cuts the path into its prefixes as text, deepest first, then walks that list backwards
 * through HoldDirectory, which appends each opened folder to the caller's vector. Refusals made
 * here set the thread's last error and, when given, the failure reason.
 */
#include "windows/runner/common/integrity/directory_chain.h"

#include <string>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::integrity {
namespace {

// Keeps at least one character, so "//" ends as "/" and not as an empty text.
std::string WithoutTrailingSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The path without its last component and the separators before it; "/" is its own parent.
std::string ParentOf(const std::string& path) {
  // For "/a//b" the last slash is at 3, the cut leaves "/a/" and the trim gives "/a"; "/a" has its
  // slash at 0 and gives "/".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return WithoutTrailingSlashes(path.substr(0, slash));
}

bool Refuse(platform::HoldFailure* failure, uint32_t error) {
  if (failure != nullptr) *failure = platform::HoldFailure::kOpen;
  platform::SetLastError(error);
  return false;
}

}  // namespace

bool FinalPathMatches(const std::filesystem::path& expected, const platform::HeldFile& handle) {
  return handle.FinalPathMatches(expected);
}

bool HoldDirectory(const std::filesystem::path& path, std::vector<platform::HeldFile>& held,
                   bool check_owner, bool /*lock_folder*/, platform::HoldFailure* failure) {
  platform::HeldFile folder =
      platform::HeldFile::Hold(path,
                               platform::HoldRequest{.kind = platform::HeldKind::kDirectory,
                                                     .check_trust = check_owner,
                                                     .ancestor_only = true},
                               failure);
  if (!folder.IsOpen()) return false;
  held.push_back(std::move(folder));
  return true;
}

bool HoldDirectoryChain(const std::filesystem::path& path, std::vector<platform::HeldFile>& held,
                        bool check_owners, bool lock_folders, platform::HoldFailure* failure) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.size() > kMaxDirectoryPathLength) {
    return Refuse(failure, platform::kErrorInvalidName);
  }
  std::vector<std::string> chain;
  for (std::string entry = WithoutTrailingSlashes(text);; entry = ParentOf(entry)) {
    // The root counts towards the 64 entries. The limit is tested before any folder is opened, so
    // a path that is too deep adds nothing to `held`.
    if (chain.size() == kMaxDirectoryChainEntries)
      return Refuse(failure, platform::kErrorInvalidName);
    chain.push_back(entry);
    if (entry == "/") break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!HoldDirectory(*it, held, check_owners, lock_folders, failure)) return false;
  }
  return true;
}

}  // namespace kivovpn::integrity
