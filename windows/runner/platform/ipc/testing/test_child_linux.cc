/*
 * Forks a child for a test and carries one 32-bit value back over a pipe. The child writes the
 * value and exits; Join reads until it is whole or the pipe ends, then reaps. Only Join sets
 * reaped_, which keeps Kill and Terminate from signalling a pid that may since belong to another
 * process.
 */
#include "windows/runner/platform/ipc/testing/test_child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kivovpn::platform {
namespace {

// The child's exit status when it could not take the requested user.
constexpr int kUserSwitchFailed = 126;

bool SwitchUser(uint32_t uid) {
  const gid_t gid = static_cast<gid_t>(uid);
  // The uid goes last: dropping root first would take away the privilege the two group calls need.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) ==
             0;
}

void WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

std::unique_ptr<TestChild> TestChild::Start(std::function<uint32_t()> body,
                                            std::optional<uint32_t> uid) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  UniqueHandle read_end(ends[0]);
  UniqueHandle write_end(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Only this thread exists in the child; _exit keeps the parent's handlers and the test
    // framework's state from running here.
    if (uid && !SwitchUser(*uid)) ::_exit(kUserSwitchFailed);
    const uint32_t value = body();
    WriteAll(write_end.Get(), &value, sizeof value);
    ::_exit(0);
  }
  // The parent's write end closes on return; left open, it would keep Join from seeing end of file
  // when the child dies without a value.
  return std::unique_ptr<TestChild>(new TestChild(static_cast<uint32_t>(pid), std::move(read_end)));
}

TestChild::~TestChild() {
  if (!reaped_) {
    Kill();
    Join();
  }
}

// A further call finds the pipe drained and returns empty without waiting again.
std::optional<uint32_t> TestChild::Join() {
  std::optional<uint32_t> value;
  uint32_t received = 0;
  size_t have = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&received);
  while (have < sizeof received) {
    const ssize_t got = ::read(result_.Get(), bytes + have, sizeof received - have);
    if (got < 0 && errno == EINTR) continue;
    // End of file before all 4 bytes came leaves the value empty, as after a failed user switch or
    // a kill.
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  if (have == sizeof received) value = received;
  if (!reaped_) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return value;
}

void TestChild::Kill() {
  if (!reaped_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

void TestChild::Terminate() {
  if (!reaped_) ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

}  // namespace kivovpn::platform
