// A regular file opened as OpenRegularFile opens it and kept open, with the folders above it, for a
// process that opens the same file again and again (the service, its client's program on every
// connection). Each use checks what is held against the stamps it had: a folder whose device,
// inode and times are unchanged still holds the same entries, so the path still names the held
// file; a folder that changed has its one entry on the path looked at again; a file that changed
// is checked again as a fresh open would check it. Anything that no longer matches is opened anew.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"

namespace kivovpn::integrity {

// For one thread at a time.
class KeptRegularFile {
 public:
  // The wall-clock time that file times are compared with; empty for the machine's clock.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit KeptRegularFile(WallClock now = {});
  KeptRegularFile(const KeptRegularFile&) = delete;
  KeptRegularFile& operator=(const KeptRegularFile&) = delete;

  // The file at `path` as OpenRegularFile opens it (no folder owner check); null, with the
  // thread's last error, when that refuses it. Valid until the next call.
  const OpenedFile* Open(const std::filesystem::path& path);
  // Open for the path a running process's program was just read to have, given the device and
  // inode of the file it runs; null also when the path names another file than that. When it is
  // the held file, unchanged since its stamp settled, the folders are not looked at: the file's
  // one link is the process's path, so the path names it.
  const OpenedFile* OpenRunning(const std::filesystem::path& path, uint64_t device, uint64_t inode);
  // What the last Open or OpenRunning that returned the file read of it, just then.
  const platform::HeldFileStatus& status() const { return stamps_.back().status; }

 private:
  struct Stamp {
    platform::HeldFileStatus status;
    bool settled = false;  // its times were old enough to show the next change
  };

  // Each held folder and the file: still the objects the path names, and the file still one
  // OpenRegularFile would accept.
  bool StillNamed();
  bool Reopen(const std::filesystem::path& path);

  WallClock now_;
  OpenedFile file_;
  // The entry names on the path below "/", one per held object after the first.
  std::vector<std::string> names_;
  // One per held folder, then the file's.
  std::vector<Stamp> stamps_;
};

}  // namespace kivovpn::integrity
