// A root-owned cgroup v2 group that holds the one verified desktop client, so that the packet
// filter can name that program (its sockets) instead of every process of its account.
//
// Only root can put a process into the group: the group and its cgroup.procs belong to root and
// nobody else may write them, and cgroup v2 lets a process move another (or itself) only with
// write access to the target's cgroup.procs. An unprivileged client can therefore neither join
// the group on its own nor move a child of its own out of it: a child inherits its parent's group
// at fork, which is why the client starts its programs through a ProgramLauncher forked before it
// was ever moved here. Paths are read in the caller's mount and cgroup namespaces.
//
// A member leaves for the group the admitted process came from (its login session's, with its
// per-user limits and the session's clean-up), never for the hierarchy's root unless it came
// from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::platform {

// How the packet filter names a group: its path as nft resolves it (below /sys/fs/cgroup, e.g.
// "unified/kivovpn/client" on a hybrid machine) and its depth in the cgroup v2 hierarchy.
struct ProgramGroupMatch {
  std::string path;
  uint32_t level = 0;
  bool operator==(const ProgramGroupMatch&) const = default;
};

// Names are 1 to 4 components of 1 to 64 of [A-Za-z0-9_.-] joined by '/', none "." or "..".
bool IsValidProgramGroupName(std::string_view name);

class ProgramGroup {
 public:
  // Finds the cgroup v2 mount, then makes the group (and the groups above it) where missing,
  // owned by root and writable by root only; an existing group must be so too, else
  // kErrorAccessDenied. kErrorNotSupported when there is no cgroup v2 mount below /sys/fs/cgroup.
  static std::unique_ptr<ProgramGroup> Open(std::string_view name, uint32_t& error);
  ProgramGroup(const ProgramGroup&) = delete;
  ProgramGroup& operator=(const ProgramGroup&) = delete;

  const ProgramGroupMatch& match() const { return match_; }

  // Records where the held process sits as the group's home, moves it (all its threads) into the
  // group and checks afterwards that the pid still names that process (same start time, alive)
  // and that it sits in the group; a process that ended meanwhile gives kErrorInvalidParameter
  // and whatever took its pid is sent home.
  uint32_t Admit(const ProcessRef& process);
  // Whether the held process sits in the group now.
  bool Contains(const ProcessRef& process,
                ProcessRef::AliveCheck check = ProcessRef::AliveCheck::kAfterEachRead) const;
  // The pids in the group now.
  uint32_t ListMembers(std::vector<uint32_t>& pids) const;
  // Sends every process in the group home: to the group the last admitted process came from, or,
  // where that is gone or takes no process, to the nearest group above it (never the hierarchy's
  // root, unless the home is the root). kErrorBusy when a member is left: no home is known, or
  // none of them took it.
  uint32_t Vacate();
  // Vacates and removes the group, then each group above it that is left empty; the next Open
  // makes it afresh (with a new id, so filters made for the old one match nothing).
  uint32_t Remove();
  // Removes the named group as Remove does when it exists; makes nothing (a test's clean-up).
  static void RemoveIfPresent(std::string_view name);

 private:
  ProgramGroup(std::filesystem::path mount, std::string name, ProgramGroupMatch match,
               std::string hierarchy_path)
      : mount_(std::move(mount)),
        name_(std::move(name)),
        match_(std::move(match)),
        hierarchy_path_(std::move(hierarchy_path)) {}
  std::filesystem::path Folder() const { return mount_ / name_; }
  bool SitsInGroup(uint32_t pid) const;
  std::optional<std::string> Home() const;
  uint32_t SendHome(uint32_t pid) const;

  std::filesystem::path mount_;  // where the cgroup v2 hierarchy is mounted
  std::string name_;             // below the mount
  ProgramGroupMatch match_;
  std::string hierarchy_path_;  // as /proc/<pid>/cgroup names the group, "/kivovpn/client"
};

}  // namespace kivovpn::platform
