// What both serving modes must show while the stand-in client's "launch" part waits: the root's
// client group holds the verified client alone, neither its launcher nor the program it started.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/program_group.h"

namespace kivovpn::host::testing {

// Lets the "launch" part go on to its last request once opened or gone, also when a test fails.
class LaunchGate {
 public:
  explicit LaunchGate(const platform::SystemPaths& paths) : go_(paths.Root() / "go") {}
  ~LaunchGate() { Open(); }
  LaunchGate(const LaunchGate&) = delete;
  LaunchGate& operator=(const LaunchGate&) = delete;
  void Open() const { std::ofstream(go_).close(); }

 private:
  std::filesystem::path go_;
};

// `launched` is the part's "launcher <pid> program <pid>" line; the started program is killed
// afterwards. The group's folder below /sys/fs/cgroup, to check its removal later.
inline std::filesystem::path ExpectClientAloneInGroup(const platform::SystemPaths& paths,
                                                      uint32_t client_pid,
                                                      const std::string& launched) {
  unsigned launcher_pid = 0;
  unsigned program_pid = 0;
  if (std::sscanf(launched.c_str(), "launcher %u program %u", &launcher_pid, &program_pid) != 2) {
    ADD_FAILURE() << launched;
    return {};
  }
  uint32_t error = platform::kErrorSuccess;
  const auto group = platform::ProgramGroup::Open(paths.ClientProgramGroup(), error);
  const auto client = platform::ProcessRef::Open(client_pid, error);
  const auto launcher = platform::ProcessRef::Open(launcher_pid, error);
  const auto program = platform::ProcessRef::Open(program_pid, error);
  if (program_pid != 0) ::kill(static_cast<pid_t>(program_pid), SIGKILL);
  if (!group || !client || !launcher || !program) {
    ADD_FAILURE() << "group or process gone: " << error;
    return {};
  }
  std::vector<uint32_t> members;
  EXPECT_EQ(group->ListMembers(members), platform::kErrorSuccess);
  EXPECT_EQ(members, std::vector<uint32_t>{client_pid});
  EXPECT_TRUE(group->Contains(*client));
  EXPECT_FALSE(group->Contains(*launcher));
  EXPECT_FALSE(group->Contains(*program)) << "a program the client opened";
  return std::filesystem::path("/sys/fs/cgroup") / group->match().path;
}

}  // namespace kivovpn::host::testing
