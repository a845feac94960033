/*
 * Runs programs found on PATH in child processes. RunLabCommand sends the child's output and
 * errors into one pipe, reads it to the end and then reaps the child. StartLabCommand does not
 * wait, but hands the running child to the caller.
 */
#include "windows/runner/platform/network/testing/lab_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

uint32_t RunLabCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return kErrorInvalidParameter;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return SetLastErrorFromErrno();
  UniqueHandle read_end(ends[0]);
  UniqueHandle write_end(ends[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return SetLastErrorFromErrno();
  // dup2 leaves descriptors 1 and 2 without close-on-exec, so they survive the exec while the
  // original pipe ends close. The exit with 127 is reached only when the exec fails.
  if (pid == 0) {
    ::dup2(write_end.Get(), 1);
    ::dup2(write_end.Get(), 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Without this the parent would hold a write end itself and the read loop would never see the
  // end of the pipe.
  write_end.Reset();
  std::string text;
  char buffer[4096];
  // Reading comes before waiting: a child that filled the pipe would block, and never exit, if
  // nobody read.
  for (;;) {
    const ssize_t got = ::read(read_end.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = std::move(text);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kErrorSuccess : kErrorGenFailure;
}

std::unique_ptr<TestChild> StartLabCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return nullptr;
  // The list is made before the fork, so the child only execs: allocating there, beside the
  // parent's other threads, can hang in a sanitizer's allocator. It points into argv, which
  // outlives the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return TestChild::Start([args = std::move(args)]() -> uint32_t {
    ::execvp(args[0], args.data());
    return 127;
  });
}

}  // namespace kivovpn::platform
