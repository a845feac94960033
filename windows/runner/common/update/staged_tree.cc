/*
 * Lists, creates and removes folders by working from open folder handles. Below the starting
 * folder, each step opens one name inside a folder already held, so no full path is resolved
 * again. ListFolder and RemoveEntry recurse with a depth that is tested on entry, and they stop at
 * the first refusal. What was listed or removed before that point stays so, and a false result can
 * therefore leave a partial list or a partly removed tree.
 */
#include "windows/runner/common/update/staged_tree.h"

#include <algorithm>

#include "windows/runner/common/portable_package/archive_entry_name.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/folder_entries.h"

namespace kivovpn::update {
namespace {

constexpr char kSeparator = '/';
// A listing bound per folder: above the file limit, so the limit itself is what refuses.
constexpr size_t kMaxFolderEntries = 4096;

bool IsFolderPath(const std::filesystem::path& path) {
  return path.is_absolute() && path != path.root_path();
}

// Sorting by name makes listing and removal follow the same order on each run, whatever order the
// file system returns.
bool SortedEntries(const platform::HeldFile& folder, size_t max_entries,
                   std::vector<platform::FolderEntry>& entries) {
  if (platform::ListFolderEntries(folder, max_entries, entries) != platform::kErrorSuccess) {
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return true;
}

bool ListFolder(const platform::HeldFile& folder, const std::string& prefix, size_t depth,
                std::vector<std::string>& files) {
  // The root is depth 0, so a folder at depth 16 is still listed and one at 17 is refused.
  if (depth > kMaxTreeDepth) return false;
  std::vector<platform::FolderEntry> entries;
  if (!SortedEntries(folder, kMaxFolderEntries, entries)) return false;
  for (const platform::FolderEntry& entry : entries) {
    // `prefix` is empty or ends in '/', so "data/" and "app.so" give "data/app.so". The top folder
    // is put in front only for the name check, which expects names as they stand in the archive.
    const std::string relative = prefix + entry.name;
    const std::string raw = std::string(portable::kArchiveTopFolder) + relative;
    std::string normalized;
    switch (entry.kind) {
      case platform::FolderEntryKind::kDirectory: {
        if (!portable::IsSafeArchiveEntryName(raw + kSeparator,
                                              portable::ArchiveEntryKind::kDirectory, normalized)) {
          return false;
        }
        const platform::HeldFile inner =
            platform::HeldFile::OpenIn(folder, entry.name, platform::HeldKind::kDirectory);
        if (!inner.IsOpen() || !ListFolder(inner, relative + kSeparator, depth + 1, files)) {
          return false;
        }
        break;
      }
      case platform::FolderEntryKind::kRegularFile:
        if (!portable::IsSafeArchiveEntryName(raw, portable::ArchiveEntryKind::kFile, normalized)) {
          return false;
        }
        // Tested before the insertion: the 1024th file is accepted and the 1025th makes the
        // listing fail.
        if (files.size() == kMaxTreeFiles) return false;
        files.push_back(relative);
        break;
      default:  // links and every other kind of object
        return false;
    }
  }
  return true;
}

bool RemoveEntry(const platform::HeldFile& folder, std::string_view name, size_t depth,
                 size_t& visited) {
  if (depth > kMaxTreeDepth) return false;
  // Counts files and folders alike, the starting folder included; the 2049th object is refused
  // before it is looked at.
  if (++visited > kMaxRemovedObjects) return false;
  platform::FolderEntry entry;
  if (platform::ReadFolderEntry(folder, name, entry) != platform::kErrorSuccess) return false;
  if (entry.kind == platform::FolderEntryKind::kRegularFile) {
    // A link count above 1 means the same file has another name elsewhere, so it is left alone and
    // the removal stops.
    return entry.link_count == 1 && platform::RemoveFileIn(folder, name) == platform::kErrorSuccess;
  }
  if (entry.kind != platform::FolderEntryKind::kDirectory) return false;
  const platform::HeldFile inner =
      platform::HeldFile::OpenIn(folder, name, platform::HeldKind::kDirectory);
  if (!inner.IsOpen()) return false;
  std::vector<platform::FolderEntry> entries;
  if (!SortedEntries(inner, kMaxRemovedObjects, entries)) return false;
  for (const platform::FolderEntry& inside : entries) {
    if (!RemoveEntry(inner, inside.name, depth + 1, visited)) return false;
  }
  // Reached only when each entry inside is gone, since the folder must be empty to be removed.
  return platform::RemoveFolderIn(folder, name) == platform::kErrorSuccess;
}

}  // namespace

bool IsDirectoryEmpty(const platform::HeldFile& folder) {
  std::vector<platform::FolderEntry> entries;
  return folder.IsOpen() && folder.kind() == platform::HeldKind::kDirectory &&
         platform::ListFolderEntries(folder, 0, entries) == platform::kErrorSuccess;
}

uint32_t CreateDirectoryTree(const platform::HeldFile& folder, std::string_view relative,
                             platform::HeldFile& innermost) {
  // Cleared first, so that a failure at any component leaves the caller with a closed handle.
  innermost = platform::HeldFile();
  if (relative.empty()) return platform::kErrorSuccess;
  const platform::HeldFile* current = &folder;
  platform::HeldFile held;
  // For "a/b" the first pass makes and opens "a", the second makes "b" inside it and ends, leaving
  // "b" in `innermost`.
  while (true) {
    const size_t end = relative.find(kSeparator);
    const std::string_view component = relative.substr(0, end);
    if (const uint32_t error = platform::CreateOwnerOnlyFolderIn(*current, component)) return error;
    platform::HeldFile next =
        platform::HeldFile::OpenIn(*current, component, platform::HeldKind::kDirectory);
    if (!next.IsOpen()) {
      const uint32_t error = platform::GetLastError();
      // A failed open must not be returned as 0, which callers read as success.
      return error != platform::kErrorSuccess ? error : platform::kErrorAccessDenied;
    }
    // `current` may already point at `held`, so it is replaced only after the next folder has been
    // opened through it.
    held = std::move(next);
    current = &held;
    if (end == std::string_view::npos) break;
    relative.remove_prefix(end + 1);
  }
  innermost = std::move(held);
  return platform::kErrorSuccess;
}

bool ListTreeFiles(const std::filesystem::path& root, std::vector<std::string>& files) {
  files.clear();
  const platform::HeldFile folder = platform::HeldFile::Open(root, platform::HeldKind::kDirectory);
  return folder.IsOpen() && ListFolder(folder, "", 0, files);
}

bool RemoveTree(const std::filesystem::path& path, size_t depth, size_t& visited) {
  // A path ending in '/' has no file name and is refused, because the removal needs a name to look
  // up in the parent.
  if (!IsFolderPath(path) || !path.has_filename()) return false;
  const platform::HeldFile parent =
      platform::HeldFile::Open(path.parent_path(), platform::HeldKind::kDirectory);
  return parent.IsOpen() && RemoveEntry(parent, path.filename().native(), depth, visited);
}

bool RemoveStagingTree(const std::filesystem::path& folder) {
  size_t visited = 0;
  return IsFolderPath(folder) && RemoveTree(folder, 0, visited);
}

}  // namespace kivovpn::update
