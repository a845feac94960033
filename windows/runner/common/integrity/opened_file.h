// A regular file held open for reading together with the folders above it, and the open that
// proves it is exactly the file that was named (no link, single name, final path equal).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::integrity {

// The bound of every checked file (hashed, opened, image).
inline constexpr uint64_t kMaxCheckedFileSize = 536870912;

// One owner; moved, never copied. Close runs when the owner releases it, also after a failed open
// (which may leave the file and some folders held).
class OpenedFile {
 public:
  OpenedFile() = default;
  ~OpenedFile() { Close(); }
  OpenedFile(OpenedFile&&) noexcept = default;
  OpenedFile& operator=(OpenedFile&&) noexcept = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  // Closes the file, then every held folder; clears the list and the path.
  void Close();

  bool IsOpen() const { return file_.IsOpen(); }
  const platform::HeldFile& file() const { return file_; }
  platform::HeldFile& file() { return file_; }
  // The path exactly as it was opened (set only by a successful OpenRegularFile).
  const std::filesystem::path& path() const { return path_; }
  std::vector<platform::HeldFile>& held() { return held_; }
  const std::vector<platform::HeldFile>& held() const { return held_; }

  // The file's current size; empty and the thread's last error when it cannot be read.
  std::optional<uint64_t> Size() const;

 private:
  friend bool OpenRegularFile(OpenedFile&, const std::filesystem::path&, bool,
                              platform::HoldFailure*);
  void SetPath(const std::filesystem::path& path) { path_ = path; }

  platform::HeldFile file_;
  std::filesystem::path path_;
  std::vector<platform::HeldFile> held_;
};

// Opens `path` as a regular file: refused when `file` is already open; HoldDirectoryChain of its
// folder (no owner check); the file opened without following links; then exactly one link, the
// final path equal to `path` and a size of 1..kMaxCheckedFileSize bytes. On success the path is
// stored. What was opened stays in `file` on refusal, for its owner to close.
//
// `lock_folders` is kept for the callers' intent. Linux has no share modes that pin a held file or
// folder: what must not change while held has to live in folders only root can write, which callers
// prove with the trust rule (HoldDirectoryChain with check_owners, IsTrustedSecurityDescriptor).
// Every read of an OpenedFile goes through its descriptor, so the bytes checked are the bytes read.
bool OpenRegularFile(OpenedFile& file, const std::filesystem::path& path, bool lock_folders,
                     platform::HoldFailure* failure = nullptr);

}  // namespace kivovpn::integrity
