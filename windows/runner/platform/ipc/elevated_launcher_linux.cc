#include "windows/runner/platform/ipc/elevated_launcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

bool HasNull(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Reads until the other end is closed; the bytes read, or -1 on a failure.
ssize_t ReadUntilClosed(int handle, void* buffer, size_t size) {
  size_t done = 0;
  for (;;) {
    const ssize_t got = ::read(handle, static_cast<char*>(buffer) + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0 || (done += static_cast<size_t>(got)) == size) return static_cast<ssize_t>(done);
  }
}

// Waits until the prompt's gate closes (pkexec started the program or is ending); false when
// `abort` was signalled first.
bool AwaitGate(int gate, WaitHandle abort) {
  pollfd watched[2] = {{gate, POLLIN, 0}, {abort.handle, POLLIN, 0}};  // poll skips a -1
  char ignored = 0;
  for (;;) {
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Nothing to wait with but the gate itself.
      while (ReadUntilClosed(gate, &ignored, sizeof ignored) > 0) {
      }
      return true;
    }
    if (watched[0].revents != 0) {
      const ssize_t got = ::read(gate, &ignored, sizeof ignored);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
      continue;
    }
    if (watched[1].revents != 0) return false;
  }
}

// What the caller can see of the program a process runs. pkexec runs as root, whose image only
// root or a holder of the capability to trace may read; its name any account may.
struct ProgramSeen {
  std::optional<std::filesystem::path> image;
  std::optional<std::string> name;

  // Seen to run another program than `before`; a process that ended runs none.
  bool OtherThan(const ProgramSeen& before) const {
    if (image && before.image) return *image != *before.image;
    return name && before.name && *name != *before.name;
  }
};

ProgramSeen Seen(const ProcessRef& process) { return {process.ImagePath(), process.ProgramName()}; }

class SystemLauncher final : public ElevatedLauncher {
 public:
  SystemLauncher(std::filesystem::path pkexec, ElevationRoute route)
      : pkexec_(std::move(pkexec)), route_(route) {}

  std::unique_ptr<ProcessRef> Launch(const std::filesystem::path& program,
                                     std::span<const std::string> arguments, WaitHandle abort,
                                     uint32_t& error) override {
    if (!program.is_absolute() || HasNull(program.native())) {
      error = kErrorInvalidParameter;
      return nullptr;
    }
    for (const std::string& argument : arguments) {
      if (HasNull(argument)) {
        error = kErrorInvalidParameter;
        return nullptr;
      }
    }
    // Asked for after the caller gave up (a quitting client): nothing is started.
    if (IsSignaled(abort)) {
      error = kErrorCancelled;
      return nullptr;
    }
    const bool prompt = route_ == ElevationRoute::kAlwaysPrompt || ::geteuid() != 0;
    // Built before the fork: the child only calls what is safe between fork and exec.
    std::vector<std::string> words;
    if (prompt) words.push_back(pkexec_.native());
    words.push_back(program.native());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The exec report closes at a successful exec; the prompt gate stays open across pkexec's own
    // exec and closes once pkexec has started the program or has ended.
    int report[2] = {-1, -1};
    int gate[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0 || (prompt && ::pipe2(gate, O_CLOEXEC) != 0)) {
      error = Win32FromErrno(errno);
      for (const int handle : {report[0], report[1], gate[0], gate[1]}) {
        if (handle >= 0) ::close(handle);
      }
      return nullptr;
    }
    UniqueHandle report_read(report[0]), report_write(report[1]);
    UniqueHandle gate_read(gate[0]), gate_write(gate[1]);
    const long open_max = ::sysconf(_SC_OPEN_MAX);

    const pid_t pid = ::fork();
    if (pid < 0) {
      error = Win32FromErrno(errno);
      return nullptr;
    }
    if (pid == 0) {
      // The elevated program gets the standard streams and nothing else of this process (whose
      // descriptors may be sockets and files the user must not hand to root's program); only the
      // prompt's gate goes on to pkexec.
      if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long handle = 3; handle < open_max; ++handle) {
          ::fcntl(static_cast<int>(handle), F_SETFD, FD_CLOEXEC);
        }
      }
      if (prompt) ::fcntl(gate_write.Get(), F_SETFD, 0);
      ::execv(argv[0], argv.data());
      const int cause = errno;
      (void)!::write(report_write.Get(), &cause, sizeof cause);
      ::_exit(127);
    }
    report_write.Reset();
    gate_write.Reset();
    UniqueHandle handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    const int open_cause = errno;

    int cause = 0;
    const ssize_t reported = ReadUntilClosed(report_read.Get(), &cause, sizeof cause);
    if (reported != 0 || !handle) {
      ::waitpid(pid, nullptr, 0);
      error = reported == sizeof cause ? Win32FromErrno(cause)
              : !handle                ? Win32FromErrno(open_cause)
                                       : kErrorGenFailure;
      return nullptr;
    }
    auto process = ProcessRef::AdoptChild(std::move(handle), static_cast<uint32_t>(pid), error);
    if (!process) {
      ::waitpid(pid, nullptr, 0);
      return nullptr;
    }
    if (prompt) {
      const ProgramSeen prompt_program = Seen(*process);
      if (!AwaitGate(gate_read.Get(), abort)) {
        // The caller quits while the user still looks at the prompt: pkexec goes (it runs
        // under our real account, so we may signal it) and the authority drops its request.
        if (::syscall(SYS_pidfd_send_signal, process->Handle().handle, SIGKILL, nullptr, 0u) == 0) {
          process->Wait(kInfinite);
        }
        error = kErrorCancelled;
        return nullptr;
      }
      // The gate also closes as pkexec exits, a moment before its end can be seen (its image is
      // already gone by then): unless another program runs now, pkexec started nothing and is on
      // its way out.
      if (!Seen(*process).OtherThan(prompt_program)) process->Wait(kInfinite);
      // Ended with pkexec's own codes: the prompt was dismissed or refused.
      const std::optional<uint32_t> code = process->ExitCode();
      if (code == kPkexecDismissedExit || code == kPkexecNotAuthorizedExit) {
        error = code == kPkexecDismissedExit ? kErrorCancelled : kErrorAccessDenied;
        return nullptr;  // reaped as the reference goes
      }
    }
    error = kErrorSuccess;
    return process;
  }

 private:
  std::filesystem::path pkexec_;
  ElevationRoute route_;
};

}  // namespace

std::unique_ptr<ElevatedLauncher> SystemElevatedLauncher(std::filesystem::path pkexec,
                                                         ElevationRoute route) {
  return std::make_unique<SystemLauncher>(std::move(pkexec), route);
}

}  // namespace kivovpn::platform
