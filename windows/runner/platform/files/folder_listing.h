// The entries of a held folder as the file system gives them, each with its kind and creation
// time, read from the folder's descriptor without following any link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::platform {

struct FolderEntry {
  std::string name;
  bool is_link = false;       // a symbolic link: stands for a reparse point
  bool is_directory = false;  // a folder itself, never a link to one
  // Nanoseconds since the epoch: the birth time where the file system records one, else the time
  // of the last status change, which is never earlier, so an entry never looks older than it is.
  int64_t created_ns = 0;
};

// Up to `max_entries` entries of the folder in the order the file system gives them ("." and ".."
// left out), appended to `entries`; an entry that vanishes while it is listed is left out. An error
// code when the folder cannot be read (what was read stays in `entries`).
uint32_t ListFolderEntries(const HeldFile& folder, size_t max_entries,
                           std::vector<FolderEntry>& entries);

}  // namespace kivovpn::platform
