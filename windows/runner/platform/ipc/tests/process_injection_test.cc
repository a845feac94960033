// What the service reads of a process that connects to it: whether the dynamic loader was told at
// its start to load code of the starter's choice, or another process traces it; on real programs
// started through the loader and under strace.
#include "windows/runner/platform/ipc/process_injection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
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

// The pid that runs `program`: `pid` itself once it has exec'd it, or its child (a tracer's).
std::optional<uint32_t> AwaitProgram(uint32_t pid, const std::string& program) {
  // Bounded well above a program's start under a tracer.
  for (int poll = 0; poll < 500; ++poll) {
    if (ProgramOf(pid) && ProgramOf(pid)->filename() == program) return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    uint32_t child = 0;
    if (children >> child && ProgramOf(child) && ProgramOf(child)->filename() == program) {
      return child;
    }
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

}  // namespace
}  // namespace kivovpn::platform
