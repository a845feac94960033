/*
 * Carries out a one-request, one-reply exchange between the client and a forked helper over a
 * SOCK_SEQPACKET pair, where each send arrives as one whole message. In the client, Launch encodes
 * the arguments, tests them with the parser the helper uses too, sends them and blocks for the
 * eight reply bytes. In the helper, ServeLauncher parses the message again, has StartProgram fork
 * and exec it, and sends back a code and a pid. Replies carry no request number: order alone pairs
 * them with requests.
 */
#include "windows/runner/platform/ipc/program_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// Far above any command line the client starts, far below the socket's buffer.
constexpr size_t kMaxRequestSize = 65536;

// Lowest byte first, whatever the machine's own order: 258 goes out as 2, 1, 0, 0.
void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Moves `in` past the word it read, so calls in a row walk through the message. The loop starts at
// the last byte: 2, 1, 0, 0 gives 0, 0, 1, then 258. With fewer than four bytes left, both
// arguments stay as they were.
bool TakeWord(std::span<const uint8_t>& in, uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[static_cast<size_t>(i)];
  in = in.subspan(4);
  return true;
}

// The reply: the Win32 code, then the started process's pid.
struct Reply {
  // The answer to a request that is too large or does not parse, since ServeLauncher then leaves
  // the reply as it was made.
  uint32_t code = kErrorInvalidParameter;
  uint32_t pid = 0;
};

// Forks and execs the program; the exec's failure comes back through a pipe that the exec closes.
Reply StartProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return {SetLastErrorFromErrno(), 0};
  UniqueHandle read_end(gate[0]);
  UniqueHandle write_end(gate[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return {SetLastErrorFromErrno(), 0};
  if (pid == 0) {
    // The launcher ignores its children's ends; the program must not inherit that.
    ::signal(SIGCHLD, SIG_DFL);
    ::execvp(args[0], args.data());
    const int cause = errno;
    if (::write(gate[1], &cause, sizeof cause) < 0) ::_exit(127);
    ::_exit(127);
  }
  // The parent's copy must go before the read: with it open, a successful exec would bring no end
  // of file and the launcher would hang here.
  write_end.Reset();
  int cause = 0;
  ssize_t got = 0;
  do {
    got = ::read(read_end.Get(), &cause, sizeof cause);
  } while (got < 0 && errno == EINTR);
  // A whole errno came from a failed exec; a successful one closes the pipe with nothing written,
  // and the read gives 0.
  if (got == static_cast<ssize_t>(sizeof cause)) return {Win32FromErrno(cause), 0};
  return {kErrorSuccess, static_cast<uint32_t>(pid)};
}

[[noreturn]] void ServeLauncher(int socket) {
  // The kernel reaps what the launcher starts: it never waits for a program.
  ::signal(SIGCHLD, SIG_IGN);
  // One byte over the limit, because a longer message is cut to the buffer: 65537 bytes received
  // mean too large, while exactly 65536 are still parsed.
  std::vector<uint8_t> buffer(kMaxRequestSize + 1);
  for (;;) {
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ::_exit(0);
    Reply reply;
    if (static_cast<size_t>(got) <= kMaxRequestSize) {
      const auto argv =
          ParseLaunchRequest(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
      if (argv) reply = StartProgram(*argv);
    }
    std::vector<uint8_t> out;
    PutWord(out, reply.code);
    PutWord(out, reply.pid);
    if (::send(socket, out.data(), out.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
  }
}

}  // namespace

// Checks no limits itself. A lone "ls" becomes 10 bytes: the count 1 in four, the length 2 in
// four, then the two letters.
std::vector<uint8_t> EncodeLaunchRequest(const std::vector<std::string>& argv) {
  std::vector<uint8_t> out;
  PutWord(out, static_cast<uint32_t>(argv.size()));
  for (const auto& a : argv) {
    PutWord(out, static_cast<uint32_t>(a.size()));
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

std::optional<std::vector<std::string>> ParseLaunchRequest(std::span<const uint8_t> bytes) {
  uint32_t count = 0;
  if (!TakeWord(bytes, count) || count == 0 || count > kMaxLaunchArguments) return std::nullopt;
  std::vector<std::string> argv;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!TakeWord(bytes, size) || size > kMaxLaunchArgumentSize || size > bytes.size()) {
      return std::nullopt;
    }
    std::string arg(bytes.begin(), bytes.begin() + size);
    if (arg.find('\0') != std::string::npos) return std::nullopt;
    argv.push_back(std::move(arg));
    bytes = bytes.subspan(size);
  }
  // Bytes left over after the last string refuse the whole request. argv[0] exists here, as a
  // count of 0 was refused above.
  if (!bytes.empty() || argv[0].empty()) return std::nullopt;
  return argv;
}

std::unique_ptr<ProgramLauncher> ProgramLauncher::Start(uint32_t& error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  UniqueHandle own(pair[0]);
  UniqueHandle launcher_end(pair[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  if (pid == 0) {
    // If the launcher kept this copy of the client's end, it would never see that end close, and
    // the destructor's wait would not return.
    own.Reset();
    ServeLauncher(launcher_end.Get());
  }
  error = kErrorSuccess;
  return std::unique_ptr<ProgramLauncher>(
      new ProgramLauncher(static_cast<uint32_t>(pid), std::move(own)));
}

ProgramLauncher::~ProgramLauncher() {
  socket_.Reset();
  // The launcher ends on the closed socket at once; it is the client's child to reap.
  while (::waitpid(static_cast<pid_t>(pid_), nullptr, 0) < 0 && errno == EINTR) {
  }
}

uint32_t ProgramLauncher::Launch(const std::vector<std::string>& argv, uint32_t& pid) {
  pid = 0;
  const std::vector<uint8_t> request = EncodeLaunchRequest(argv);
  if (request.size() > kMaxRequestSize || !ParseLaunchRequest(request)) {
    return kErrorInvalidParameter;
  }
  if (::send(socket_.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    return SetLastErrorFromErrno();
  }
  uint8_t bytes[8];
  ssize_t got = 0;
  do {
    got = ::recv(socket_.Get(), bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return SetLastErrorFromErrno();
  std::span<const uint8_t> reply(bytes, static_cast<size_t>(got));
  uint32_t code = 0;
  uint32_t started = 0;
  // A launcher that has ended gives 0 bytes here, and `pid` stays 0.
  if (got != sizeof bytes || !TakeWord(reply, code) || !TakeWord(reply, started)) {
    return kErrorBrokenPipe;
  }
  pid = started;
  return code;
}

}  // namespace kivovpn::platform
