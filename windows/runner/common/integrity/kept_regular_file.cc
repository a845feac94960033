#include "windows/runner/common/integrity/kept_regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "windows/runner/platform/files/settled_time.h"

namespace kivovpn::integrity {
namespace {

bool SameObject(const platform::HeldFileStatus& a, const platform::HeldFileStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool SameStamp(const platform::HeldFileStatus& a, const platform::HeldFileStatus& b) {
  return SameObject(a, b) && a.size == b.size && a.link_count == b.link_count &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// The entry of the held folder, not followed if it is a link, is the held object.
bool EntryIs(const platform::HeldFile& folder, const std::string& name,
             const platform::HeldFileStatus& object) {
  struct stat entry {};
  return ::fstatat(folder.Handle(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISLNK(entry.st_mode) && static_cast<uint64_t>(entry.st_dev) == object.device &&
         static_cast<uint64_t>(entry.st_ino) == object.inode;
}

}  // namespace

KeptRegularFile::KeptRegularFile(WallClock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

const OpenedFile* KeptRegularFile::Open(const std::filesystem::path& path) {
  if (file_.IsOpen() && file_.path() == path && StillNamed()) return &file_;
  return Reopen(path) ? &file_ : nullptr;
}

const OpenedFile* KeptRegularFile::OpenRunning(const std::filesystem::path& path, uint64_t device,
                                               uint64_t inode) {
  if (file_.IsOpen() && file_.path() == path && !stamps_.empty() && stamps_.back().settled) {
    const platform::HeldFileStatus& kept = stamps_.back().status;
    platform::HeldFileStatus current;
    if (kept.device == device && kept.inode == inode && kept.link_count == 1 &&
        file_.file().Status(current) && SameStamp(current, kept)) {
      return &file_;
    }
  }
  // The process must run the file its path names now: not an older file that had the name.
  const OpenedFile* opened = Open(path);
  if (opened == nullptr || stamps_.empty() || stamps_.back().status.device != device ||
      stamps_.back().status.inode != inode) {
    return nullptr;
  }
  return opened;
}

bool KeptRegularFile::StillNamed() {
  const std::vector<platform::HeldFile>& folders = file_.held();
  if (stamps_.size() != folders.size() + 1 || names_.size() != folders.size()) return false;
  const auto now = now_();
  std::vector<platform::HeldFileStatus> current(stamps_.size());
  for (size_t i = 0; i < stamps_.size(); ++i) {
    const platform::HeldFile& object = i < folders.size() ? folders[i] : file_.file();
    if (!object.Status(current[i]) || !SameObject(current[i], stamps_[i].status)) return false;
  }
  // A folder whose stamp moved (or was too fresh to show a change) may have another object under
  // the name on the path now; its stamp was read before its entry is looked at, so a change
  // in between moves it again.
  for (size_t i = 0; i < folders.size(); ++i) {
    if (stamps_[i].settled && SameStamp(current[i], stamps_[i].status)) continue;
    if (!EntryIs(folders[i], names_[i], current[i + 1])) return false;
  }
  const platform::HeldFileStatus& file = current.back();
  if (!SameStamp(file, stamps_.back().status) &&
      (!file.is_regular || file.link_count != 1 || file.size == 0 ||
       file.size > kMaxCheckedFileSize)) {
    return false;
  }
  for (size_t i = 0; i < stamps_.size(); ++i) {
    stamps_[i] = {current[i],
                  platform::IsSettled(current[i].modified_ns, current[i].changed_ns, now)};
  }
  return true;
}

bool KeptRegularFile::Reopen(const std::filesystem::path& path) {
  file_.Close();
  names_.clear();
  stamps_.clear();
  if (!OpenRegularFile(file_, path, /*lock_folders=*/false)) {
    file_.Close();
    return false;
  }
  for (const std::filesystem::path& component : path.relative_path()) {
    if (!component.empty()) names_.push_back(component.native());
  }
  // What the open found is not yet known to be settled: the next use looks at each entry once.
  for (size_t i = 0; i <= file_.held().size(); ++i) {
    const platform::HeldFile& object = i < file_.held().size() ? file_.held()[i] : file_.file();
    Stamp stamp;
    if (!object.Status(stamp.status)) {
      file_.Close();
      names_.clear();
      stamps_.clear();
      return false;
    }
    stamps_.push_back(stamp);
  }
  return true;
}

}  // namespace kivovpn::integrity
