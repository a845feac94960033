/*
 * Checks how a process's name is cut out of its stat line and how a snapshot of running processes
 * reports that name. Literal lines go through a small adapter into the parser, while the snapshot
 * is taken with a renamed child held alive by events. Both tests turn on one hazard: a name may
 * contain the very parentheses that delimit it.
 */
#include "windows/runner/platform/ipc/process_snapshot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/process_files_linux.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::platform {
namespace {

std::optional<std::string> NameIn(const std::string& stat) {
  return ParseCommandName({reinterpret_cast<const uint8_t*>(stat.data()), stat.size()});
}

TEST(ParseCommandName, TakesEverythingUpToTheLastClosingParenthesis) {
  struct Case {
    const char* stat;
    std::optional<std::string> name;
  };
  // An empty name is still a name, unlike no result; in ")(" the last closing parenthesis precedes
  // the opening one, so nothing lies between.
  const Case cases[] = {
      {"12 (openvpn) S 1 2 3", "openvpn"},
      {"12 (kivovpn-service) R 1", "kivovpn-service"},
      {"12 (a) 1 (2) 3) S 1", "a) 1 (2) 3"},
      {"12 (two words) S 1", "two words"},
      {"12 () S 1", ""},
      {"12 openvpn S 1", std::nullopt},
      {"12 (openvpn S 1", std::nullopt},
      {"12 )( S 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NameIn(c.stat), c.name) << c.stat;
}

TEST(TakeProcessSnapshot, ListsEveryProcessUnderTheNameItGaveItself) {
  auto go = ManualResetEvent::Create();
  auto renamed = ManualResetEvent::Create();
  auto release = ManualResetEvent::Create();
  // Its 13 characters fit the kernel's limit of 15, so it comes back uncut.
  constexpr char kTrickyName[] = "openvpn) 1 (2";
  auto child = TestChild::Start([&] {
    go->Wait(kInfinite);
    // The temporary stream closes as this statement ends, so the name is written before the event
    // is set.
    std::ofstream("/proc/self/comm") << kTrickyName;
    renamed->Set();
    // Keeps the child listed until the snapshot is taken.
    release->Wait(kInfinite);
    return 0u;
  });
  ASSERT_TRUE(child);
  go->Set();
  renamed->Wait(kInfinite);

  std::vector<ProcessSnapshotEntry> processes;
  ASSERT_EQ(TakeProcessSnapshot(processes), kErrorSuccess);
  bool saw_child = false;
  bool saw_self = false;
  for (const ProcessSnapshotEntry& process : processes) {
    if (process.pid == child->Pid()) saw_child = process.name == kTrickyName;
    if (process.pid == CurrentProcessId()) saw_self = !process.name.empty();
  }
  EXPECT_TRUE(saw_child);
  EXPECT_TRUE(saw_self);
  release->Set();
  EXPECT_EQ(child->Join(), 0u);
}

}  // namespace
}  // namespace kivovpn::platform
