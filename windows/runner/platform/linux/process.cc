#include "windows/runner/platform/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <string>

#include "windows/runner/platform/errno_mapping.h"
#include "windows/runner/platform/win32_error.h"

namespace kivovpn::platform {
namespace {

// /proc/<pid>/stat is short; the command name is at most 64 bytes and the rest are numbers.
constexpr size_t kMaxStatSize = 4096;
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

std::optional<uint64_t> ReadStartTime(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::array<uint8_t, kMaxStatSize> buffer{};
  size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = ::read(file.Get(), buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  return ParseStartTime(std::span<const uint8_t>(buffer.data(), size));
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

bool ProcessRef::IsAlive() const { return !IsSignaled(Handle()); }

bool ProcessRef::Wait(uint64_t timeout_ms) const {
  const WaitHandle one[] = {Handle()};
  return WaitForAny(one, timeout_ms).kind == WaitResult::Kind::kSignaled;
}

}  // namespace kivovpn::platform
