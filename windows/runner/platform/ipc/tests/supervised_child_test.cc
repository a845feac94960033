#include "windows/runner/platform/ipc/supervised_child.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "windows/runner/platform/core/clock.h"

namespace kivovpn::platform {
namespace {

constexpr size_t kLimit = 262144;

uint64_t In(uint64_t ms) { return SystemClock().NowMs() + ms; }

std::string Text(const ChildResult& result) {
  return std::string(result.output.begin(), result.output.end());
}

// Gone, or dead and waiting to be reaped by whoever inherited it. A kill is delivered when its
// target next runs, so a process of the group may take a moment to die.
bool IsDead(const std::string& pid) {
  for (int check = 0; check < 200; ++check) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t name_end = line.rfind(") ");
    if (name_end != std::string::npos && line.compare(name_end + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The pids a shell printed, one a line, are gone: the child and what it started were killed.
void ExpectAllGone(const ChildResult& result) {
  const std::string text = Text(result);
  ASSERT_FALSE(text.empty());
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string pid = text.substr(start, end - start);
    EXPECT_TRUE(IsDead(pid)) << pid;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

TEST(RunSupervisedChild, ReturnsExitCodeAndOutputUpToTheExactLimit) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    ChildFailure failure;
    uint32_t exit_code;
    size_t output_size;
  };
  const Case cases[] = {
      {"/usr/bin/head",
       {"-c", std::to_string(kLimit), "/dev/zero"},
       ChildFailure::kNone,
       0,
       kLimit},
      {"/usr/bin/head",
       {"-c", std::to_string(kLimit + 1), "/dev/zero"},
       ChildFailure::kOutputLimitExceeded,
       0,
       kLimit},
      {"/usr/bin/false", {}, ChildFailure::kNone, 1, 0},
      {"/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, ChildFailure::kNone, 7, 8},
      {"/bin/sh", {"-c", "kill -9 $$"}, ChildFailure::kNone, 128 + 9, 0},
      {"/nonexistent/program", {}, ChildFailure::kCannotStart, 0, 0},
      {"usr/bin/true", {}, ChildFailure::kInvalidArguments, 0, 0},
      {"", {}, ChildFailure::kInvalidArguments, 0, 0},
      {"/usr/bin/true", {std::string("a\0b", 3)}, ChildFailure::kInvalidArguments, 0, 0},
      {std::string("/usr/bin/true\0", 14), {}, ChildFailure::kInvalidArguments, 0, 0},
  };
  for (const auto& c : cases) {
    ChildResult result;
    EXPECT_EQ(RunSupervisedChild(c.program, c.arguments, In(10000), nullptr, kLimit, result),
              c.failure)
        << c.program;
    // Reads come in pieces of at most 4096 bytes: the refused one is never kept.
    EXPECT_LE(result.output.size(), c.output_size) << c.program;
    if (c.failure == ChildFailure::kNone) {
      EXPECT_EQ(result.exit_code, c.exit_code) << c.program;
      EXPECT_EQ(result.output.size(), c.output_size) << c.program;
    }
  }
}

TEST(RunSupervisedChild, KillsTheChildAndItsGroupAtTheDeadline) {
  ChildResult result;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunSupervisedChild("/bin/sh", {"-c", "sleep 30 & echo $!; echo $$; exec sleep 30"},
                               In(300), nullptr, kLimit, result),
            ChildFailure::kCancelledOrTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ExpectAllGone(result);
  EXPECT_EQ(ChildFailureText(ChildFailure::kCancelledOrTimedOut),
            "child process cancelled or timed out");
}

TEST(RunSupervisedChild, CancellationFromAnotherThreadEndsARunningChild) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Long enough for the shell to print its pid on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    cancel = true;
  });
  ChildResult result;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunSupervisedChild(
                "/bin/sh", {"-c", "echo $$; exec sleep 30"}, In(30000),
                [&] { return cancel.load(); }, kLimit, result),
            ChildFailure::kCancelledOrTimedOut);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ExpectAllGone(result);

  // Already cancelled, or already past the deadline: nothing starts.
  EXPECT_EQ(RunSupervisedChild(
                "/usr/bin/true", {}, In(10000), [] { return true; }, kLimit, result),
            ChildFailure::kCancelledBeforeStart);
  EXPECT_EQ(RunSupervisedChild("/usr/bin/true", {}, SystemClock().NowMs(), nullptr, kLimit, result),
            ChildFailure::kCancelledBeforeStart);
}

// The child shares the parent's memory until its exec: none of the parent's handlers, ignored or
// blocked signals may reach it, and the parent's own mask is as it was after the start.
TEST(RunSupervisedChild, TheChildStartsWithDefaultSignalsAndTheParentKeepsItsMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handle {};
  handle.sa_handler = [](int) {};
  struct sigaction old_term {};
  struct sigaction old_usr1 {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_term), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &old_usr1), 0);
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  ChildResult result;
  const ChildFailure failure =
      RunSupervisedChild("/usr/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, In(10000),
                         nullptr, kLimit, result);
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, &after);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);

  ASSERT_EQ(failure, ChildFailure::kNone);
  EXPECT_EQ(Text(result), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  for (int signal = 1; signal < SIGRTMIN; ++signal) {
    EXPECT_EQ(sigismember(&after, signal), signal == SIGUSR2 ? 1 : 0) << signal;
  }
}

TEST(RunSupervisedChild, TheChildInheritsOnlyItsStandardStreams) {
  std::FILE* held = std::tmpfile();  // a descriptor without close-on-exec
  ASSERT_NE(held, nullptr);
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fileno(held));
  ChildResult result;
  ASSERT_EQ(
      RunSupervisedChild("/usr/bin/readlink", {descriptor}, In(10000), nullptr, kLimit, result),
      ChildFailure::kNone);
  EXPECT_NE(result.exit_code, 0u) << Text(result);
  ASSERT_EQ(
      RunSupervisedChild("/bin/sh", {"-c", "ls /proc/$$/fd"}, In(10000), nullptr, kLimit, result),
      ChildFailure::kNone);
  EXPECT_EQ(Text(result), "0\n1\n2\n");
  std::fclose(held);
}

}  // namespace
}  // namespace kivovpn::platform
