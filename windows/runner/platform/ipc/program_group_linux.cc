#include "windows/runner/platform/ipc/program_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

// nft resolves a group's path below this folder (and only there).
constexpr std::string_view kCgroupFolder = "/sys/fs/cgroup";
constexpr size_t kMaxComponents = 4;
constexpr size_t kMaxComponentLength = 64;
// A member that forks while the group is emptied leaves its child behind: a few passes catch it.
constexpr int kVacatePasses = 8;
// A member that is ending cannot be moved out and holds its group until the kernel has finished
// its exit: the group is busy for a moment after it was emptied (up to 1 s here).
constexpr int kRemovePasses = 100;
constexpr std::chrono::milliseconds kRemovePause{10};
// Where the admitted process came from, as /proc/<pid>/cgroup names it: kept on the group's folder
// (root alone may set a trusted attribute), so that a later run of the service, or another holder
// of the group, sends its members back there too.
constexpr char kHomeAttribute[] = "trusted.kivovpn.home";
constexpr size_t kMaxHomeLength = 4096;

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0; at <= text.size();) {
    const size_t slash = std::min(text.find('/', at), text.size());
    if (slash > at) parts.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// The mount point and the root within the hierarchy of the first cgroup v2 mount at or below
// /sys/fs/cgroup. Mount points with escaped characters (spaces and the like) are not ours.
struct CgroupMount {
  std::string point;
  std::string root;
};
std::optional<CgroupMount> FindCgroup2Mount() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, separator));
    std::string id, parent, device, root, point;
    if (!(head >> id >> parent >> device >> root >> point)) continue;
    if (point.find('\\') != std::string::npos || root.find('\\') != std::string::npos) continue;
    if (point == kCgroupFolder || point.starts_with(std::string(kCgroupFolder) + "/")) {
      return CgroupMount{point, root};
    }
  }
  return std::nullopt;
}

// Root-owned, and nobody but root may write it.
uint32_t CheckRootOnly(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return SetLastErrorFromErrno();
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kErrorAccessDenied;
  return kErrorSuccess;
}

uint32_t WritePid(const fs::path& procs, uint32_t pid) {
  UniqueHandle file(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return SetLastErrorFromErrno();
  const std::string text = std::to_string(pid);
  if (::write(file.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // A process that is gone cannot be moved: the caller's process is no longer there.
    return errno == ESRCH ? kErrorInvalidParameter : SetLastErrorFromErrno();
  }
  return kErrorSuccess;
}

// The process's group in the cgroup v2 hierarchy, as /proc/<pid>/cgroup names it.
std::optional<std::string> HierarchyPathOf(uint32_t pid) {
  std::ifstream cgroup("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

// An absolute path of plain components: one seen from outside the reader's cgroup namespace
// ("/../x") names no folder below the mount.
bool IsPlainHierarchyPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  for (size_t at = 1; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

bool IsAtOrBelow(std::string_view path, std::string_view group) {
  return path == group || (path.starts_with(group) && path.size() > group.size() &&
                           (group == "/" || path[group.size()] == '/'));
}

constexpr int kMakeAttempts = 3;

// Each folder of the name below the mount, made where missing; each must be root-only, checked
// after making it too: made under another account's file-system uid it is not ours.
uint32_t MakeRootOnlyFolders(const fs::path& mount, std::string_view name) {
  fs::path folder = mount;
  for (std::string_view part : Split(name)) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return SetLastErrorFromErrno();
    if (const uint32_t error = CheckRootOnly(folder); error != kErrorSuccess) return error;
  }
  return CheckRootOnly(folder / "cgroup.procs");
}

}  // namespace

bool IsValidProgramGroupName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  const auto parts = Split(name);
  if (parts.empty() || parts.size() > kMaxComponents) return false;
  size_t joined = parts.size() - 1;
  for (std::string_view part : parts) {
    if (part.size() > kMaxComponentLength || part == "." || part == "..") return false;
    for (char c : part) {
      if (!IsNameCharacter(c)) return false;
    }
    joined += part.size();
  }
  // No empty component: the parts joined again give the name back.
  return joined == name.size();
}

std::unique_ptr<ProgramGroup> ProgramGroup::Open(std::string_view name, uint32_t& error) {
  if (!IsValidProgramGroupName(name)) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  const std::optional<CgroupMount> mount = FindCgroup2Mount();
  if (!mount) {
    error = kErrorNotSupported;
    return nullptr;
  }
  // Another group's removal may take an empty group above this one away meanwhile, between the
  // folders made here: its child's mkdir or check then finds no such folder, and all is made again.
  for (int attempt = 0;; ++attempt) {
    error = MakeRootOnlyFolders(mount->point, name);
    if (error != kErrorFileNotFound || attempt == kMakeAttempts) break;
  }
  if (error != kErrorSuccess) return nullptr;

  std::string hierarchy = mount->root == "/" ? "" : mount->root;
  hierarchy += "/" + std::string(name);
  const std::string below = mount->point.substr(kCgroupFolder.size());
  ProgramGroupMatch match{(below.empty() ? "" : below.substr(1) + "/") + std::string(name),
                          static_cast<uint32_t>(Split(hierarchy).size())};
  error = kErrorSuccess;
  return std::unique_ptr<ProgramGroup>(
      new ProgramGroup(mount->point, std::string(name), std::move(match), std::move(hierarchy)));
}

bool ProgramGroup::SitsInGroup(uint32_t pid) const {
  return HierarchyPathOf(pid) == hierarchy_path_;
}

std::optional<std::string> ProgramGroup::Home() const {
  std::string home(kMaxHomeLength, '\0');
  const ssize_t size = ::getxattr(Folder().c_str(), kHomeAttribute, home.data(), home.size());
  if (size <= 0) return std::nullopt;
  home.resize(static_cast<size_t>(size));
  if (!IsPlainHierarchyPath(home)) return std::nullopt;
  return home;
}

uint32_t ProgramGroup::SendHome(uint32_t pid) const {
  const std::optional<std::string> home = Home();
  if (!home) return kErrorBusy;
  // The hierarchy's root as this mount shows it, and the group's path below that.
  const std::string_view mount_root =
      std::string_view(hierarchy_path_).substr(0, hierarchy_path_.size() - name_.size() - 1);
  // Home first; where it is gone (the session ended) or takes no process, the nearest group above
  // it that does. The hierarchy's root only when the process came from there.
  for (std::string at = *home;; at = fs::path(at).parent_path().string()) {
    if (IsAtOrBelow(at, hierarchy_path_)) return kErrorBusy;
    if (!mount_root.empty() && !IsAtOrBelow(at, mount_root)) return kErrorBusy;
    const bool root = at == "/" || at == mount_root;
    if (root && at != *home) return kErrorBusy;
    const fs::path folder = mount_ / fs::path(at.substr(mount_root.size())).relative_path();
    const uint32_t error = WritePid(folder / "cgroup.procs", pid);
    if (error == kErrorSuccess || error == kErrorInvalidParameter || root) return error;
  }
}

uint32_t ProgramGroup::Admit(const ProcessRef& process) {
  const uint32_t pid = process.Identity().pid;
  if (!process.IsAlive()) return kErrorInvalidParameter;
  // Where it came from is kept before it is moved; a process already here keeps the home it had.
  // One whose group cannot be named below the mount could not be sent back: it is not taken.
  const std::optional<std::string> from = HierarchyPathOf(pid);
  if (!from || !IsPlainHierarchyPath(*from)) return kErrorInvalidParameter;
  if (!IsAtOrBelow(*from, hierarchy_path_) &&
      ::setxattr(Folder().c_str(), kHomeAttribute, from->data(), from->size(), 0) != 0) {
    return SetLastErrorFromErrno();
  }
  if (const uint32_t error = WritePid(Folder() / "cgroup.procs", pid); error != kErrorSuccess) {
    return error;
  }
  // Alive after the write, the pid cannot have named another process when it was written.
  uint32_t error = kErrorSuccess;
  const bool same = process.IsAlive() && ProcessRef::OpenIfIdentity(process.Identity(), error) &&
                    SitsInGroup(pid) && process.IsAlive();
  if (same) return kErrorSuccess;
  if (SitsInGroup(pid)) SendHome(pid);
  return kErrorInvalidParameter;
}

bool ProgramGroup::Contains(const ProcessRef& process, ProcessRef::AliveCheck check) const {
  // Alive after the read, the pid named the process while it was read.
  return SitsInGroup(process.Identity().pid) &&
         (check == ProcessRef::AliveCheck::kByCaller || process.IsAlive());
}

uint32_t ProgramGroup::ListMembers(std::vector<uint32_t>& pids) const {
  pids.clear();
  std::ifstream procs(Folder() / "cgroup.procs");
  if (!procs) return kErrorNotFound;
  for (std::string line; std::getline(procs, line);) {
    uint32_t pid = 0;
    const auto [end, status] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (status == std::errc() && end == line.data() + line.size()) pids.push_back(pid);
  }
  return kErrorSuccess;
}

uint32_t ProgramGroup::Vacate() {
  std::vector<uint32_t> pids;
  for (int pass = 0; pass < kVacatePasses; ++pass) {
    if (const uint32_t error = ListMembers(pids); error != kErrorSuccess) return error;
    if (pids.empty()) return kErrorSuccess;
    for (uint32_t pid : pids) {
      const uint32_t error = SendHome(pid);
      // A member that ended meanwhile has left already.
      if (error != kErrorSuccess && error != kErrorInvalidParameter) return error;
    }
  }
  return kErrorBusy;
}

uint32_t ProgramGroup::Remove() {
  const uint32_t vacated = Vacate();
  // A group still busy is emptied again on each pass below.
  if (vacated != kErrorSuccess && vacated != kErrorNotFound && vacated != kErrorBusy) {
    return vacated;
  }
  fs::path folder = Folder();
  for (int pass = 1; ::rmdir(folder.c_str()) != 0; ++pass) {
    if (errno == ENOENT) break;
    if (errno != EBUSY || pass == kRemovePasses) return SetLastErrorFromErrno();
    std::this_thread::sleep_for(kRemovePause);
    Vacate();
  }
  // The groups above go only when nothing else is left in them.
  for (folder = folder.parent_path(); folder != mount_ && folder.has_relative_path();
       folder = folder.parent_path()) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
  return kErrorSuccess;
}

void ProgramGroup::RemoveIfPresent(std::string_view name) {
  const std::optional<CgroupMount> mount = FindCgroup2Mount();
  if (!IsValidProgramGroupName(name) || !mount) return;
  struct stat info {};
  if (::lstat((fs::path(mount->point) / name).c_str(), &info) != 0) return;
  uint32_t error = kErrorSuccess;
  if (auto group = Open(name, error)) group->Remove();
}

}  // namespace kivovpn::platform
