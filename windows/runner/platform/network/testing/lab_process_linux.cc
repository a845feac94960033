/*
 * Runs a child process and tracks it by a pidfd, and reads processor times from /proc. Start forks
 * and execs, and a close-on-exec pipe tells the parent whether the exec worked, so an object
 * exists only for a program that was really started. Waiting polls the pidfd without collecting
 * the child; Stop signals and then reaps, and the destructor takes the same path. After the
 * reaping the pid may be reused, so reaped_ keeps later calls away from it.
 */
#include "windows/runner/platform/network/testing/lab_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// A pidfd becomes readable when its process ends, even before it is reaped. A poll that fails for
// a reason other than a signal reads as "not ended".
bool PollHandle(int handle, std::chrono::milliseconds timeout) {
  pollfd entry{handle, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

std::unique_ptr<LabProcess> LabProcess::Start(const std::vector<std::string>& argv,
                                              const std::filesystem::path& output,
                                              uint32_t& error) {
  if (argv.empty()) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  UniqueHandle sink(
      ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  UniqueHandle nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!sink || !nothing) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  std::array<int, 2> exec_pipe{};
  if (::pipe2(exec_pipe.data(), O_CLOEXEC) != 0) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  UniqueHandle exec_read(exec_pipe[0]);
  UniqueHandle exec_write(exec_pipe[1]);
  // Prepared before the fork so that the child only calls the kernel.
  std::vector<std::string> strings = argv;
  std::vector<char*> args;
  // The pointers refer into `strings`, which must stay unchanged until the exec; execvp wants the
  // null pointer that follows as the end mark.
  for (auto& s : strings) args.push_back(s.data());
  args.push_back(nullptr);
  // Taken before the fork so that the child can compare it with its own parent.
  const pid_t parent = ::getpid();

  const pid_t child = ::fork();
  if (child < 0) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  if (child == 0) {
    // A test that dies must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl call, the death signal would never come; a changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nothing.Get(), 0);
    ::dup2(sink.Get(), 1);
    ::dup2(sink.Get(), 2);
    ::execvp(args[0], args.data());
    // Saved at once, since the write below may change errno.
    const int failure = errno;
    [[maybe_unused]] const ssize_t written = ::write(exec_write.Get(), &failure, sizeof failure);
    ::_exit(127);
  }
  // The parent's copy of the write end must be closed first, or the read below would never see the
  // end of the pipe after a successful exec.
  exec_write.Reset();
  // Our own unreaped child: its pid cannot be reused before we wait for it.
  UniqueHandle handle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0u)));
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(exec_read.Get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // The read gives 0 bytes after a successful exec and a whole errno value after a failed one. In
  // either failure the child is reaped here, because no object will exist to do it; without a
  // pidfd it may be running and is killed first.
  if (got == sizeof failure || !handle) {
    if (!handle) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    error = got == sizeof failure ? Win32FromErrno(failure) : kErrorGenFailure;
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<LabProcess>(new LabProcess(static_cast<uint32_t>(child), std::move(handle)));
}

LabProcess::~LabProcess() { Kill(); }

bool LabProcess::IsRunning() const {
  return !reaped_ && !PollHandle(handle_.Get(), std::chrono::milliseconds(0));
}

bool LabProcess::WaitForExit(std::chrono::milliseconds timeout) const {
  return reaped_ || PollHandle(handle_.Get(), timeout);
}

void LabProcess::Stop(std::chrono::milliseconds grace) {
  if (reaped_) return;
  // A grace of zero, as Kill passes, skips SIGTERM and goes straight to SIGKILL.
  if (grace.count() > 0) {
    ::syscall(SYS_pidfd_send_signal, handle_.Get(), SIGTERM, nullptr, 0u);
    if (WaitForExit(grace)) {
      Reap();
      return;
    }
  }
  ::syscall(SYS_pidfd_send_signal, handle_.Get(), SIGKILL, nullptr, 0u);
  Reap();
}

void LabProcess::Reap() {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (done < 0 && errno == EINTR);
  // Set even when the wait failed, so that no later call signals or waits for this pid again; the
  // exit status then stays -1.
  reaped_ = true;
  if (done < 0) return;
  // A process that exits with 3 gives 3; one ended by SIGKILL (9) gives 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

std::optional<double> StatCpuSeconds(const std::string& path) {
  std::ifstream stat(path);
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it start with the state (field 3),
  // utime and stime are fields 14 and 15.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string skipped;
  // Skips eleven fields, 3 to 13, so that the next two reads are fields 14 and 15.
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  // The kernel counts in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0
  // seconds.
  return static_cast<double>(user + system) / static_cast<double>(ticks_per_second);
}

}  // namespace

std::optional<double> TaskCpuSeconds(uint32_t task_id) {
  return StatCpuSeconds("/proc/" + std::to_string(task_id) + "/stat");
}

std::optional<double> ThreadCpuSeconds(uint32_t thread_id) {
  return StatCpuSeconds("/proc/self/task/" + std::to_string(thread_id) + "/stat");
}

}  // namespace kivovpn::platform
