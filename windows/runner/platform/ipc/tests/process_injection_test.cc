// What the service reads of a process that connects to it: whether the dynamic loader was told at
// its start to load code of the starter's choice, or another process traces it; on real programs
// started through the loader and under strace.
#include "windows/runner/platform/ipc/process_injection.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::platform {
namespace {

using namespace std::string_literals;

TEST(FindLoaderInjection, NamesTheFirstVariableThatLoadsCodeOfTheStartersChoice) {
  struct Case {
    std::string environment;
    std::optional<std::string> found;
  };
  const Case kCases[] = {
      {"PATH=/usr/bin\0HOME=/root"s, std::nullopt},
      {"LD_PRELOAD=/tmp/x.so"s, "LD_PRELOAD"},
      {"HOME=/root\0LD_AUDIT=/tmp/a.so"s, "LD_AUDIT"},
      {"LD_LIBRARY_PATH=/home/u/lib\0"s, "LD_LIBRARY_PATH"},
      {"LD_ORIGIN_PATH=/home/u"s, "LD_ORIGIN_PATH"},
      {"LD_AUDIT=/a.so\0LD_PRELOAD=/p.so"s, "LD_AUDIT"},
      // Empty, it loads nothing; the loader's other variables run no other code.
      {"LD_PRELOAD=\0LD_LIBRARY_PATH="s, std::nullopt},
      {"LD_BIND_NOW=1\0LD_DEBUG=libs\0LD_PROFILE=libc.so.6\0LD_SHOW_AUXV=1"s, std::nullopt},
      // Only the name counts, whole.
      {"XLD_PRELOAD=/x.so\0LD_PRELOADS=/x.so\0A=LD_PRELOAD=/x.so\0LD_PRELOAD"s, std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(FindLoaderInjection(c.environment), c.found);
}

TEST(ParseTracerPid, ReadsTheStatusLine) {
  EXPECT_EQ(ParseTracerPid("Name:\tsleep\nTracerPid:\t0\nUid:\t0\n"), 0u);
  EXPECT_EQ(ParseTracerPid("Name:\tsleep\nTracerPid:\t4242\nUid:\t0\n"), 4242u);
  EXPECT_EQ(ParseTracerPid("Name:\tsleep\nUid:\t0\n"), std::nullopt);
  EXPECT_EQ(ParseTracerPid("Name:\tsleep\nTracerPid:\t42x\n"), std::nullopt);
}

std::optional<std::filesystem::path> ProgramOf(uint32_t pid) {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::nullopt : std::optional(path);
}

// Whether the process runs `program` with its start environment laid out: the kernel names the
// new program a moment before it has placed the environment.
bool Runs(uint32_t pid, const std::string& program) {
  std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
  return ProgramOf(pid) && ProgramOf(pid)->filename() == program &&
         environment.peek() != std::ifstream::traits_type::eof();
}

// The pid that runs `program`: `pid` itself once it has exec'd it, or its child (a tracer's).
std::optional<uint32_t> AwaitProgram(uint32_t pid, const std::string& program) {
  // Bounded well above a program's start under a tracer.
  for (int poll = 0; poll < 500; ++poll) {
    if (Runs(pid, program)) return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    uint32_t child = 0;
    if (children >> child && Runs(child, program)) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(InspectProcessInjection, SeesProgramsStartedThroughTheLoaderOrUnderATracer) {
  const std::string probe = KIVOVPN_LOADER_INJECTION_PROBE;
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/strace")) << "strace is not installed";
  struct Case {
    std::vector<std::string> command;
    std::optional<CodeInjection::Kind> kind;
    std::string variable;
  };
  const Case kCases[] = {
      {{"sleep", "30"}, std::nullopt, ""},
      {{"env", "LD_BIND_NOW=1", "sleep", "30"}, std::nullopt, ""},
      {{"env", "LD_PRELOAD=" + probe, "sleep", "30"},
       CodeInjection::Kind::kLoaderVariable,
       "LD_PRELOAD"},
      {{"env", "LD_AUDIT=" + probe, "sleep", "30"},
       CodeInjection::Kind::kLoaderVariable,
       "LD_AUDIT"},
      {{"strace", "-o", "/dev/null", "sleep", "30"}, CodeInjection::Kind::kTraced, ""},
  };
  for (const Case& c : kCases) {
    const std::string label = ::testing::PrintToString(c.command);
    const auto started = StartLabCommand(c.command);
    ASSERT_TRUE(started) << label;
    const std::optional<uint32_t> pid = AwaitProgram(started->Pid(), "sleep");
    ASSERT_TRUE(pid) << label;
    std::optional<CodeInjection> found;
    EXPECT_EQ(InspectProcessInjection(*pid, found), kErrorSuccess) << label;
    EXPECT_EQ(found.has_value(), c.kind.has_value()) << label;
    if (found && c.kind) {
      EXPECT_EQ(found->kind, *c.kind) << label;
      EXPECT_EQ(found->variable, c.variable) << label;
      if (*c.kind == CodeInjection::Kind::kTraced) {
        EXPECT_EQ(found->tracer_pid, started->Pid()) << label;
        EXPECT_EQ(DescribeCodeInjection(*found),
                  "it is being traced by process " + std::to_string(started->Pid()));
      } else {
        EXPECT_EQ(DescribeCodeInjection(*found), c.variable + " is set");
      }
    }
    // A tracer that ends leaves its tracee running.
    if (*pid != started->Pid()) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    started->Kill();
    started->Join();
  }
  // A process that is gone is not read as a clean one.
  std::optional<CodeInjection> found;
  EXPECT_NE(InspectProcessInjection(0, found), kErrorSuccess);
}

// A later start of the client meets its first instance, which hides its program from its own
// account: such a process is taken as the account's own by that account alone.
TEST(IsShieldedProcessOfCaller, HoldsForANonDumpableProcessOfTheCallersOwnAccount) {
  constexpr uint32_t kUser = 4243;
  constexpr uint32_t kOtherUser = 4244;
  for (const bool shielded : {true, false}) {
    const auto first = TestChild::Start(
        [shielded]() -> uint32_t {
          // Dropping the account made it not dumpable already; the unshielded one undoes that.
          if (shielded ? ForbidTracingBySameAccount() != kErrorSuccess
                       : ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
            return 1;
          }
          std::this_thread::sleep_for(std::chrono::seconds(30));
          return 0;
        },
        kUser);
    ASSERT_TRUE(first);
    // Bounded: the child drops its account and sets its state right after the fork.
    const std::string environ_file = "/proc/" + std::to_string(first->Pid()) + "/environ";
    bool ready = false;
    for (int poll = 0; poll < 500 && !ready; ++poll) {
      uint32_t error = 0;
      const auto process = ProcessRef::Open(first->Pid(), error);
      const auto account = process ? process->EffectiveAccount() : std::nullopt;
      struct stat info {};
      ready = account && account->uid() == kUser && ::stat(environ_file.c_str(), &info) == 0 &&
              info.st_uid == (shielded ? 0u : kUser);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ready) << shielded;
    for (const uint32_t uid : {kUser, kOtherUser}) {
      const uint32_t pid = first->Pid();
      const auto checker = TestChild::Start(
          [pid]() -> uint32_t {
            uint32_t error = 0;
            const auto process = ProcessRef::Open(pid, error);
            return process && IsShieldedProcessOfCaller(*process) ? 1 : 0;
          },
          uid);
      ASSERT_TRUE(checker);
      EXPECT_EQ(checker->Join(), shielded && uid == kUser ? 1u : 0u) << shielded << " " << uid;
    }
    // Root is never the account it stands for.
    uint32_t error = 0;
    const auto process = ProcessRef::Open(first->Pid(), error);
    ASSERT_TRUE(process);
    EXPECT_FALSE(IsShieldedProcessOfCaller(*process));
    first->Kill();
    first->Join();
  }
}

}  // namespace
}  // namespace kivovpn::platform
