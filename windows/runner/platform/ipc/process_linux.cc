#include "windows/runner/platform/ipc/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kivovpn::platform {
namespace {

// What the kernel shows of a process handle: its link names a pidfd, and its fdinfo the pid.
constexpr std::string_view kPidfdLinkTarget = "anon_inode:[pidfd]";
constexpr std::string_view kFdinfoPidLabel = "Pid:";

// /proc/<pid>/stat is short; the command name is at most 64 bytes and the rest are numbers. The
// ids in /proc/<pid>/status come within its first lines, before the list of groups.
constexpr size_t kMaxProcFileSize = 4096;
// After the command name the fields start at field 3 (state); the start time is field 22.
constexpr size_t kStartTimeFieldAfterName = 22 - 3;

// The command name may hold spaces and ')' itself, so the fields begin after the last ')'.
std::optional<uint64_t> ParseStartTime(std::span<const uint8_t> stat) {
  size_t position = stat.size();
  while (position > 0 && stat[position - 1] != ')') --position;
  if (position == 0) return std::nullopt;
  size_t field = 0;
  while (position < stat.size()) {
    while (position < stat.size() && stat[position] == ' ') ++position;
    size_t end = position;
    while (end < stat.size() && stat[end] != ' ' && stat[end] != '\n') ++end;
    if (end == position) return std::nullopt;
    if (field == kStartTimeFieldAfterName) {
      const char* first = reinterpret_cast<const char*>(stat.data() + position);
      const char* last = reinterpret_cast<const char*>(stat.data() + end);
      uint64_t value = 0;
      const auto [stop, status] = std::from_chars(first, last, value);
      if (status != std::errc() || stop != last) return std::nullopt;
      return value;
    }
    ++field;
    position = end;
  }
  return std::nullopt;
}

std::string ProcFile(uint32_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

// The file's first kMaxProcFileSize bytes at most; empty when it cannot be read.
std::optional<std::vector<uint8_t>> ReadProcFile(uint32_t pid, std::string_view name) {
  UniqueHandle file(::open(ProcFile(pid, name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::vector<uint8_t> buffer(kMaxProcFileSize);
  size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = ::read(file.Get(), buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  buffer.resize(size);
  return buffer;
}

std::optional<uint64_t> ReadStartTime(uint32_t pid) {
  const auto stat = ReadProcFile(pid, "stat");
  return stat ? ParseStartTime(*stat) : std::nullopt;
}

// The effective id, the second of the four numbers of the status line that starts with `label`.
std::optional<uint32_t> EffectiveId(std::span<const uint8_t> status, std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(status.data()), status.size());
  size_t line = 0;
  while (line < text.size() && text.substr(line, label.size()) != label) {
    const size_t end = text.find('\n', line);
    if (end == std::string_view::npos) return std::nullopt;
    line = end + 1;
  }
  if (line >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(line + label.size());
  rest = rest.substr(0, rest.find('\n'));
  std::optional<uint32_t> id;
  for (int field = 0; field < 2; ++field) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    uint32_t value = 0;
    const auto [stop, status_code] = std::from_chars(rest.data(), rest.data() + end, value);
    if (status_code != std::errc() || stop != rest.data() + end) return std::nullopt;
    id = value;
    rest.remove_prefix(end);
  }
  return id;
}

// The pid of the process a handle of this process refers to; empty when it is no process handle
// or its process is gone.
std::optional<uint32_t> PidOfHandle(int handle) {
  const std::string self = "/proc/self/";
  const auto target = ReadLinkTarget(self + "fd/" + std::to_string(handle), kMaxProcFileSize);
  if (!target || target->native() != kPidfdLinkTarget) return std::nullopt;
  UniqueHandle file(
      ::open((self + "fdinfo/" + std::to_string(handle)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text(kMaxProcFileSize, '\0');
  size_t size = 0;
  while (size < text.size()) {
    const ssize_t got = ::read(file.Get(), text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<size_t>(got);
  }
  text.resize(size);
  const size_t line = text.find(std::string("\n") + std::string(kFdinfoPidLabel));
  if (line == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(line + 1 + kFdinfoPidLabel.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  uint32_t pid = 0;
  const auto [stop, status] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (status != std::errc() || pid == 0 || (stop != rest.data() + rest.size() && *stop != '\n')) {
    return std::nullopt;  // "-1" once the process is gone
  }
  return pid;
}

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::unique_ptr<ProcessRef> ProcessRef::Open(uint32_t pid, uint32_t& error) {
  if (pid == 0) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  // Through syscall(): this C library's header declares pidfd_open without C linkage.
  UniqueHandle handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)));
  if (!handle) {
    const int cause = errno;
    error = cause == ESRCH || cause == EINVAL || cause == ENOENT ? kErrorInvalidParameter
                                                                 : Win32FromErrno(cause);
    return nullptr;
  }
  return Adopt(std::move(handle), pid, error);
}

std::unique_ptr<ProcessRef> ProcessRef::OpenIfIdentity(const ProcessIdentity& identity,
                                                       uint32_t& error) {
  auto process = Open(identity.pid, error);
  if (process && process->Identity() != identity) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  return process;
}

std::unique_ptr<ProcessRef> ProcessRef::Adopt(UniqueHandle process, uint32_t pid, uint32_t& error) {
  if (!process || pid == 0) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  // Read after the handle is held: a process still alive afterwards cannot have given its pid
  // away in between, so the start time is the held process's.
  const std::optional<uint64_t> start_time = ReadStartTime(pid);
  if (!start_time || IsSignaled(WaitHandle{process.Get()})) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<ProcessRef>(
      new ProcessRef(std::move(process), ProcessIdentity{pid, *start_time}));
}

std::unique_ptr<ProcessRef> ProcessRef::FromHandle(UniqueHandle process, uint32_t& error) {
  if (!process) {
    error = kErrorInvalidHandle;
    return nullptr;
  }
  const std::optional<uint32_t> pid = PidOfHandle(process.Get());
  if (!pid) {
    error = kErrorInvalidHandle;
    return nullptr;
  }
  return Adopt(std::move(process), *pid, error);
}

std::unique_ptr<ProcessRef> ProcessRef::AdoptChild(UniqueHandle process, uint32_t pid,
                                                   uint32_t& error) {
  if (!process || pid == 0) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  // An ended child stays a zombie until it is reaped, so its start time is still there.
  const std::optional<uint64_t> start_time = ReadStartTime(pid);
  if (!start_time) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<ProcessRef>(
      new ProcessRef(std::move(process), ProcessIdentity{pid, *start_time}, /*child=*/true));
}

ProcessRef::~ProcessRef() {
  if (!child_ || !handle_) return;
  // A child that has ended is reaped; one still running is left to run.
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle_.Get()), &info,
           WEXITED | WNOHANG);
}

std::optional<uint32_t> ProcessRef::ExitCode() const {
  if (!child_) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, so its pid is not reused while this reference lives.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle_.Get()), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  if (info.si_pid == 0) return kStillActive;
  const int byte = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return Win32FromExitByte(static_cast<uint8_t>(byte));
}

bool ProcessRef::IsAlive() const { return !IsSignaled(Handle()); }

std::optional<std::filesystem::path> ProcessRef::ImagePath() const {
  std::optional<std::filesystem::path> path =
      ReadLinkTarget(ProcFile(identity_.pid, "exe"), kModulePathCapacity);
  // The pid names the held process only while that process lives; checked after the read, so a
  // pid taken over by a later process can never lend it its program.
  if (!path || path->empty() || !IsAlive()) return std::nullopt;
  return path;
}

std::optional<CallerToken> ProcessRef::EffectiveAccount() const {
  const auto status = ReadProcFile(identity_.pid, "status");
  if (!status) return std::nullopt;
  const std::optional<uint32_t> uid = EffectiveId(*status, "Uid:");
  const std::optional<uint32_t> gid = EffectiveId(*status, "Gid:");
  // Checked after the read, as for the program's path.
  if (!uid || !gid || !IsAlive()) return std::nullopt;
  CallerToken token = CallerToken::FromPeer(*uid, *gid);
  if (token.IsEmpty()) return std::nullopt;
  return token;
}

bool ProcessRef::Wait(uint64_t timeout_ms) const {
  const WaitHandle one[] = {Handle()};
  return WaitForAny(one, timeout_ms).kind == WaitResult::Kind::kSignaled;
}

}  // namespace kivovpn::platform
