// Entries of a held folder made, moved and removed by name from the folder's descriptor, so that a
// folder moved or replaced after it was checked cannot redirect them. New entries are owner-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::platform {

// Makes the folder `name` in `folder` with owner-only permissions and no ACL of either kind, owned
// by the calling thread's file identity: the stand-in for a protected DACL that grants full access
// to Administrators and SYSTEM only, when the service (root) makes it. An entry of that name that
// is already there is left as it is (kErrorSuccess): the caller's checks judge it.
uint32_t CreateOwnerOnlyFolderIn(const HeldFile& folder, std::string_view name);
// The same, but the name must be new: an entry of that name already there (of any kind) is refused
// with kErrorAlreadyExists, so two makers never share one folder.
uint32_t CreateNewOwnerOnlyFolderIn(const HeldFile& folder, std::string_view name);

// Creates the new file `name` in `folder` for writing, owner-only as above, without following a
// link; kErrorFileExists when the name is taken.
uint32_t CreateOwnerOnlyFileIn(const HeldFile& folder, std::string_view name, UniqueHandle& file);

// Whether a new owner-only file may be run as a program (0700) or is data only (0600).
enum class OwnerOnlyFileMode { kData, kProgram };
uint32_t CreateOwnerOnlyFileIn(const HeldFile& folder, std::string_view name,
                               OwnerOnlyFileMode mode, UniqueHandle& file);

// Entries every account may read (and pass or run) but only their owner may change: the stand-in
// for a protected DACL with full access for Administrators and SYSTEM and read and execute for
// Users, when root makes them. Folders 0755 and the name must be new (kErrorAlreadyExists); files
// 0644, programs 0755, created without following a link (kErrorFileExists when the name is taken).
uint32_t CreateNewSharedFolderIn(const HeldFile& folder, std::string_view name);
uint32_t CreateSharedFileIn(const HeldFile& folder, std::string_view name, OwnerOnlyFileMode mode,
                            UniqueHandle& file);

// Closes the file and answers what the close reported: the last word on a write that failed late.
uint32_t CloseFile(UniqueHandle& file);

// Moves the entry `from` over the entry `to` of the same folder atomically, then flushes the
// folder.
uint32_t ReplaceIn(const HeldFile& folder, std::string_view from, std::string_view to);

// Gives the entry `from` the new name `to` in the same folder, never over an entry already there
// (kErrorAlreadyExists), then flushes the folder.
uint32_t MoveNoReplaceIn(const HeldFile& folder, std::string_view from, std::string_view to);

// Removes the file entry `name` (never a folder); kErrorFileNotFound when it is not there.
uint32_t RemoveFileIn(const HeldFile& folder, std::string_view name);

// Removes the empty folder `name` (never a file or a link); kErrorDirNotEmpty when it holds
// entries.
uint32_t RemoveFolderIn(const HeldFile& folder, std::string_view name);

// What an entry is, seen without following it.
enum class FolderEntryKind { kDirectory, kRegularFile, kSymbolicLink, kOther };

struct FolderEntry {
  std::string name;
  FolderEntryKind kind = FolderEntryKind::kOther;
  uint64_t link_count = 0;
};

// The entry `name` of the held folder, examined without following a link.
uint32_t ReadFolderEntry(const HeldFile& folder, std::string_view name, FolderEntry& entry);

// Every entry of the held folder except "." and "..", in the order the file system gives them;
// kErrorMoreData (and `entries` emptied) when it holds more than `max_entries`.
uint32_t ListFolderEntries(const HeldFile& folder, size_t max_entries,
                           std::vector<FolderEntry>& entries);

}  // namespace kivovpn::platform
