#include "windows/runner/platform/ipc/supervised_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/ipc/shared_memory_child_linux.h"

extern char** environ;

namespace kivovpn::platform {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr uint64_t kPollSliceMs = 10;
constexpr int kReapWaitMs = 2000;
// The child's own descriptors: 0 to 2 its standard streams, 3 the report of a failed exec.
constexpr int kExecErrorFd = 3;
constexpr int kHighFd = 10;
// A child ended by a signal reads as shells report it: this plus the signal's number.
constexpr uint32_t kSignalExitBase = 128;

bool ContainsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The started child and its process group. The group is killed before the leader is reaped: until
// then its id cannot name anything else.
class ChildGroup {
 public:
  ChildGroup(pid_t pid, UniqueHandle pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() {
    if (reaped_) return;
    KillGroup();
    pollfd fd{pidfd_.Get(), POLLIN, 0};
    while (::poll(&fd, 1, kReapWaitMs) < 0 && errno == EINTR) {
    }
    ::waitpid(pid_, nullptr, WNOHANG);
  }

  int pidfd() const { return pidfd_.Get(); }
  void KillGroup() const { ::kill(-pid_, SIGKILL); }

  // Reaps the ended leader, after whatever it left behind in its group.
  bool Reap(uint32_t& exit_code) {
    KillGroup();
    siginfo_t info{};
    int result;
    do {
      result = static_cast<int>(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED));
    } while (result < 0 && errno == EINTR);
    if (result != 0) return false;
    reaped_ = true;
    exit_code = info.si_code == CLD_EXITED
                    ? static_cast<uint32_t>(info.si_status)
                    : kSignalExitBase + static_cast<uint32_t>(info.si_status);
    return true;
  }

 private:
  pid_t pid_;
  UniqueHandle pidfd_;
  bool reaped_ = false;
};

// Moves a descriptor above the standard streams and the exec report, so that the child's dup2
// calls cannot overwrite one source with another.
bool MoveHigh(UniqueHandle& handle) {
  const int high = ::fcntl(handle.Get(), F_DUPFD_CLOEXEC, kHighFd);
  if (high < 0) return false;
  handle.Reset(high);
  return true;
}

enum class ReadStatus { kData, kNothing, kEnd, kFailed };

ReadStatus ReadSome(int fd, std::array<uint8_t, kReadChunk>& buffer, size_t& got) {
  ssize_t count;
  do {
    count = ::read(fd, buffer.data(), buffer.size());
  } while (count < 0 && errno == EINTR);
  if (count > 0) {
    got = static_cast<size_t>(count);
    return ReadStatus::kData;
  }
  if (count == 0) return ReadStatus::kEnd;
  return errno == EAGAIN ? ReadStatus::kNothing : ReadStatus::kFailed;
}

// What the child needs, made ready before it starts.
struct ChildStart {
  char** argv;
  char** environment;
  pid_t parent;
  int input;
  int output;
  int exec_report;
};

// The kernel's own form of a signal action, for resetting dispositions without the C library.
struct KernelSignalAction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

[[noreturn]] void ExitChild() {
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the child, sharing the parent's memory until the exec (see StartChildSharingMemory):
// system calls only, nothing that allocates, locks or touches shared state.
__attribute__((no_sanitize("address"))) int ChildMain(void* argument) {
  const ChildStart& start = *static_cast<const ChildStart*>(argument);
  // The child goes with the thread that supervises it, and takes its group along.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 ||
      ::syscall(SYS_getppid) != start.parent || ::syscall(SYS_setpgid, 0, 0) != 0 ||
      ::syscall(SYS_dup2, start.input, 0) < 0 || ::syscall(SYS_dup2, start.output, 1) < 0 ||
      ::syscall(SYS_dup2, start.output, 2) < 0 ||
      ::syscall(SYS_dup2, start.exec_report, kExecErrorFd) < 0 ||
      ::syscall(SYS_fcntl, kExecErrorFd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::syscall(SYS_close_range, static_cast<unsigned>(kExecErrorFd + 1), ~0u, 0u) != 0) {
    ExitChild();
  }
  // Every signal is still blocked here: the child starts with none ignored or blocked, whatever
  // the parent had.
  const KernelSignalAction default_action{};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof(uint64_t));
    }
  }
  const uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
  ::syscall(SYS_execve, start.argv[0], start.argv, start.environment);
  const int failure = errno;
  [[maybe_unused]] const long written =
      ::syscall(SYS_write, kExecErrorFd, &failure, sizeof(failure));
  ExitChild();
}

}  // namespace

std::string_view ChildFailureText(ChildFailure failure) {
  switch (failure) {
    case ChildFailure::kNone:
      return "";
    case ChildFailure::kInvalidArguments:
      return "invalid child process arguments";
    case ChildFailure::kCancelledBeforeStart:
      return "child process cancelled";
    case ChildFailure::kCannotCreatePipe:
      return "cannot create child output pipe";
    case ChildFailure::kCannotSupervise:
      return "cannot supervise child process";
    case ChildFailure::kCannotStart:
      return "cannot start child process";
    case ChildFailure::kCannotReadOutput:
      return "cannot read child output";
    case ChildFailure::kOutputLimitExceeded:
      return "child output limit exceeded";
    case ChildFailure::kCannotWait:
      return "cannot wait for child process";
    case ChildFailure::kCannotReadExitCode:
      return "cannot read child exit code";
    case ChildFailure::kCancelledOrTimedOut:
      return "child process cancelled or timed out";
  }
  return "";
}

ChildFailure RunSupervisedChild(const std::string& program,
                                const std::vector<std::string>& arguments, uint64_t deadline,
                                const ChildCancellation& cancelled, size_t output_limit,
                                ChildResult& result, const Clock& clock) {
  result = ChildResult{};
  if (program.empty() || program.front() != '/' || ContainsNul(program) ||
      std::any_of(arguments.begin(), arguments.end(), ContainsNul)) {
    return ChildFailure::kInvalidArguments;
  }
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  if (clock.NowMs() >= deadline || is_cancelled()) return ChildFailure::kCancelledBeforeStart;

  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return ChildFailure::kCannotCreatePipe;
  UniqueHandle output_read(ends[0]);
  UniqueHandle output_write(ends[1]);
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return ChildFailure::kCannotCreatePipe;
  UniqueHandle exec_read(ends[0]);
  UniqueHandle exec_write(ends[1]);
  UniqueHandle null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input || !MoveHigh(output_write) || !MoveHigh(exec_write) || !MoveHigh(null_input) ||
      ::fcntl(output_read.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return ChildFailure::kCannotCreatePipe;
  }

  // Made before the start: the child shares this memory until its exec and only calls the kernel.
  std::vector<std::string> argument_strings;
  argument_strings.reserve(arguments.size() + 1);
  argument_strings.push_back(program);
  argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argument_strings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ChildStart start{argv.data(),        environ,         ::getpid(), null_input.Get(),
                   output_write.Get(), exec_write.Get()};

  // Without a copy of the parent's memory: a parent of some size would pay for every page it maps.
  int start_error = 0;
  const pid_t child = StartChildSharingMemory(ChildMain, &start, start_error);
  if (child < 0) return ChildFailure::kCannotStart;
  output_write.Reset();
  exec_write.Reset();
  null_input.Reset();
  UniqueHandle pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0u)));
  if (!pidfd) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return ChildFailure::kCannotSupervise;
  }
  ChildGroup group(child, std::move(pidfd));
  // The report pipe closes at the exec; a number on it is the reason the exec failed.
  int exec_failure = 0;
  ssize_t got;
  do {
    got = ::read(exec_read.Get(), &exec_failure, sizeof(exec_failure));
  } while (got < 0 && errno == EINTR);
  if (got != 0) return ChildFailure::kCannotStart;

  std::array<uint8_t, kReadChunk> buffer{};
  bool output_ended = false;
  while (clock.NowMs() < deadline) {
    if (is_cancelled()) break;
    std::array<pollfd, 2> fds{};
    fds[0] = {output_ended ? -1 : output_read.Get(), POLLIN, 0};
    fds[1] = {group.pidfd(), POLLIN, 0};
    const uint64_t slice = std::min(kPollSliceMs, MsUntil(clock, deadline));
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(slice));
    if (ready < 0 && errno != EINTR) return ChildFailure::kCannotWait;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      size_t count = 0;
      switch (ReadSome(output_read.Get(), buffer, count)) {
        case ReadStatus::kData:
          if (count > output_limit - result.output.size()) {
            return ChildFailure::kOutputLimitExceeded;
          }
          result.output.insert(result.output.end(), buffer.begin(), buffer.begin() + count);
          continue;  // read on before looking at the process again
        case ReadStatus::kEnd:
          output_ended = true;
          break;
        case ReadStatus::kNothing:
          break;
        case ReadStatus::kFailed:
          return ChildFailure::kCannotReadOutput;
      }
    }
    if (fds[1].revents == 0) continue;
    // Ended: what it wrote before is in the pipe already; whatever its group still writes is not
    // its output.
    while (!output_ended) {
      size_t count = 0;
      const ReadStatus status = ReadSome(output_read.Get(), buffer, count);
      if (status == ReadStatus::kFailed) return ChildFailure::kCannotReadOutput;
      if (status != ReadStatus::kData) break;
      if (count > output_limit - result.output.size()) return ChildFailure::kOutputLimitExceeded;
      result.output.insert(result.output.end(), buffer.begin(), buffer.begin() + count);
    }
    if (!group.Reap(result.exit_code)) return ChildFailure::kCannotReadExitCode;
    return ChildFailure::kNone;
  }
  return ChildFailure::kCancelledOrTimedOut;  // the group's owner kills it on the way out
}

}  // namespace kivovpn::platform
