#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/process_files_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

// The environment a started program is given: this process's own.
extern char** environ;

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

}  // namespace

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

std::optional<std::string> ParseCommandName(std::span<const uint8_t> stat) {
  const std::string_view text(reinterpret_cast<const char*>(stat.data()), stat.size());
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return std::nullopt;
  }
  return std::string(text.substr(open + 2, close - open - 2));
}

namespace {

// The rest of the status line that starts with `label`, up to its line end or the end of what was
// read (`whole` says which); empty when there is no such line.
std::optional<std::string_view> StatusLine(std::span<const uint8_t> status, std::string_view label,
                                           bool& whole) {
  const std::string_view text(reinterpret_cast<const char*>(status.data()), status.size());
  size_t line = 0;
  while (line < text.size() && text.substr(line, label.size()) != label) {
    const size_t end = text.find('\n', line);
    if (end == std::string_view::npos) return std::nullopt;
    line = end + 1;
  }
  if (line >= text.size()) return std::nullopt;
  const std::string_view rest = text.substr(line + label.size());
  const size_t end = rest.find('\n');
  whole = end != std::string_view::npos;
  return rest.substr(0, end);
}

// The next blank-separated decimal number of `rest`, taken off it: false for anything else, true
// with no `value` at the end.
bool TakeNumber(std::string_view& rest, std::optional<uint32_t>& value) {
  value.reset();
  const size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return true;
  rest.remove_prefix(start);
  const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
  uint32_t number = 0;
  const auto [stop, status_code] = std::from_chars(rest.data(), rest.data() + end, number);
  if (status_code != std::errc() || stop != rest.data() + end) return false;
  rest.remove_prefix(end);
  value = number;
  return true;
}

}  // namespace

std::optional<uint32_t> EffectiveId(std::span<const uint8_t> status, std::string_view label) {
  bool whole = false;
  const std::optional<std::string_view> line = StatusLine(status, label, whole);
  if (!line) return std::nullopt;
  std::string_view rest = *line;
  std::optional<uint32_t> id;
  for (int field = 0; field < 2; ++field) {
    if (!TakeNumber(rest, id) || !id) return std::nullopt;
  }
  return id;
}

std::optional<std::vector<uint32_t>> SupplementaryGroups(std::span<const uint8_t> status) {
  bool whole = false;
  const std::optional<std::string_view> line = StatusLine(status, "Groups:", whole);
  if (!line || !whole) return std::nullopt;
  std::string_view rest = *line;
  std::vector<uint32_t> groups;
  for (;;) {
    std::optional<uint32_t> group;
    if (!TakeNumber(rest, group)) return std::nullopt;
    if (!group) return groups;
    groups.push_back(*group);
  }
}

namespace {

std::string ProcFile(uint32_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

}  // namespace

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
    // Made whole at the first read: a read that leaves room has reached the end.
    if (size < buffer.size()) break;
  }
  buffer.resize(size);
  return buffer;
}

namespace {

std::optional<uint64_t> ReadStartTime(uint32_t pid) {
  const auto stat = ReadProcFile(pid, "stat");
  return stat ? ParseStartTime(*stat) : std::nullopt;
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

std::unique_ptr<ProcessRef> ProcessRef::Adopt(UniqueHandle process, uint32_t pid, uint32_t& error,
                                              AliveCheck check) {
  if (!process || pid == 0) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  // Read after the handle is held: a process still alive afterwards cannot have given its pid
  // away in between, so the start time is the held process's.
  const std::optional<uint64_t> start_time = ReadStartTime(pid);
  if (!start_time ||
      (check == AliveCheck::kAfterEachRead && IsSignaled(WaitHandle{process.Get()}))) {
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

std::optional<ProcessRef::Image> ProcessRef::RunningImage(AliveCheck check) const {
  const std::string link = ProcFile(identity_.pid, "exe");
  std::optional<std::filesystem::path> path = ReadLinkTarget(link, kModulePathCapacity);
  struct stat file {};
  // Checked after both reads, as for the program's path.
  if (!path || path->empty() || ::stat(link.c_str(), &file) != 0 ||
      (check == AliveCheck::kAfterEachRead && !IsAlive())) {
    return std::nullopt;
  }
  return Image{std::move(*path), static_cast<uint64_t>(file.st_dev),
               static_cast<uint64_t>(file.st_ino)};
}

std::optional<std::string> ProcessRef::ProgramName() const {
  const auto comm = ReadProcFile(identity_.pid, "comm");
  // Checked after the read, as for the program's path.
  if (!comm || comm->empty() || comm->back() != '\n' || !IsAlive()) return std::nullopt;
  return std::string(comm->begin(), comm->end() - 1);
}

std::optional<CallerToken> ProcessRef::EffectiveAccount(AliveCheck check) const {
  const auto status = ReadProcFile(identity_.pid, "status");
  if (!status) return std::nullopt;
  const std::optional<uint32_t> uid = EffectiveId(*status, "Uid:");
  const std::optional<uint32_t> gid = EffectiveId(*status, "Gid:");
  std::optional<std::vector<uint32_t>> groups = SupplementaryGroups(*status);
  // Checked after the read, as for the program's path.
  if (!uid || !gid || (check == AliveCheck::kAfterEachRead && !IsAlive())) return std::nullopt;
  // The groups the process holds, as its token would carry them; the account database's only
  // when its line was longer than the part read.
  CallerToken token = groups ? CallerToken(*uid, *gid, std::move(*groups))
                             : CallerToken::FromPeer(*uid, *gid);
  if (token.IsEmpty()) return std::nullopt;
  return token;
}

bool ProcessRef::Wait(uint64_t timeout_ms) const {
  const WaitHandle one[] = {Handle()};
  return WaitForAny(one, timeout_ms).kind == WaitResult::Kind::kSignaled;
}

UniqueHandle OpenOwnProcessHandle(uint32_t& error) {
  UniqueHandle handle(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u)));
  error = handle ? kErrorSuccess : Win32FromErrno(errno);
  return handle;
}

namespace {

// Descriptors are moved above every fixed number before they are placed, so that placing one
// never overwrites another still to be placed.
constexpr int kFirstParkedHandle = 64;
constexpr int kMaxInheritedNumber = kFirstParkedHandle - 1;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Between fork and exec: only calls that are safe there. Never returns.
[[noreturn]] void RunStartedChild(int program, char* const* argv, char* const* environment,
                                  std::span<const InheritedHandle> inherited, const char* folder,
                                  int report, pid_t bound_to = 0) {
  if (bound_to != 0) {
    // Set first, then the parent checked: a parent that ended before the setting is not missed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != bound_to) ::_exit(127);
  }
  int parked_program = ::fcntl(program, F_DUPFD_CLOEXEC, kFirstParkedHandle);
  int parked[8] = {};
  int cause = 0;
  size_t count = 0;
  for (const InheritedHandle& handle : inherited) {
    parked[count] = ::fcntl(handle.handle, F_DUPFD_CLOEXEC, kFirstParkedHandle);
    if (parked[count] < 0) cause = errno;
    ++count;
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (parked_program < 0 || cause != 0 || null < 0 || ::chdir(folder) != 0) {
    cause = cause != 0 ? cause : errno;
  } else {
    for (int stream = 0; stream < 3 && cause == 0; ++stream) {
      if (::dup2(null, stream) < 0) cause = errno;
    }
    // Every number below the parking area that is not handed on is closed; dup2 leaves the
    // placed ones open across exec, and everything from the parking area up is marked
    // close-on-exec whatever flag it had.
    for (int number = 3; number <= kMaxInheritedNumber && cause == 0; ++number) {
      bool placed = false;
      for (size_t i = 0; i < count; ++i) {
        if (inherited[i].number == number) {
          if (::dup2(parked[i], number) < 0) cause = errno;
          placed = true;
        }
      }
      if (!placed && number != report) ::close(number);
    }
    if (cause == 0 &&
        ::syscall(SYS_close_range, kFirstParkedHandle, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      cause = errno;
    }
    if (cause == 0) {
      ::syscall(SYS_execveat, parked_program, "", argv, environment, AT_EMPTY_PATH);
      cause = errno;
    }
  }
  (void)!::write(report, &cause, sizeof cause);
  ::_exit(127);
}

}  // namespace

namespace {

std::unique_ptr<ProcessRef> StartChild(int program, std::span<const std::string> argv,
                                       const std::vector<std::string>* environment,
                                       std::span<const InheritedHandle> inherited,
                                       const std::filesystem::path& working_folder, bool bound,
                                       uint32_t& error) {
  error = kErrorInvalidParameter;
  if (program < 0 || argv.empty() || inherited.size() > 8 || !working_folder.is_absolute()) {
    return nullptr;
  }
  for (size_t i = 0; i < inherited.size(); ++i) {
    if (inherited[i].handle < 0 || inherited[i].number < 3 ||
        inherited[i].number > kMaxInheritedNumber) {
      return nullptr;
    }
    for (size_t j = 0; j < i; ++j) {
      if (inherited[j].number == inherited[i].number) return nullptr;
    }
  }
  // Built before the fork: the child only calls what is safe between fork and exec.
  std::vector<std::string> words(argv.begin(), argv.end());
  std::vector<char*> argv_pointers;
  for (std::string& word : words) {
    if (word.find('\0') != std::string::npos) return nullptr;
    argv_pointers.push_back(word.data());
  }
  argv_pointers.push_back(nullptr);
  std::vector<std::string> entries;
  std::vector<char*> environment_pointers;
  if (environment != nullptr) {
    entries = *environment;
    for (std::string& entry : entries) {
      if (entry.find('\0') != std::string::npos || entry.find('=') == std::string::npos) {
        return nullptr;
      }
      environment_pointers.push_back(entry.data());
    }
    environment_pointers.push_back(nullptr);
  }
  const std::string folder = working_folder.native();
  const pid_t parent = ::getpid();

  // The report end is placed in the parking area too, so that it survives the closing of the
  // low numbers, and closes at a successful exec.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  UniqueHandle report_read(report[0]);
  UniqueHandle report_write(::fcntl(report[1], F_DUPFD_CLOEXEC, kFirstParkedHandle));
  ::close(report[1]);
  if (!report_write) {
    error = Win32FromErrno(errno);
    return nullptr;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  if (pid == 0) {
    RunStartedChild(program, argv_pointers.data(),
                    environment != nullptr ? environment_pointers.data() : environ, inherited,
                    folder.c_str(), report_write.Get(), bound ? parent : 0);
  }
  report_write.Reset();
  UniqueHandle handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  const int open_cause = errno;
  int cause = 0;
  ssize_t reported = 0;
  do {
    reported = ::read(report_read.Get(), &cause, sizeof cause);
  } while (reported < 0 && errno == EINTR);
  if (reported != 0 || !handle) {
    ::waitpid(pid, nullptr, 0);
    error = reported == sizeof cause ? Win32FromErrno(cause)
            : !handle                ? Win32FromErrno(open_cause)
                                     : kErrorGenFailure;
    return nullptr;
  }
  return ProcessRef::AdoptChild(std::move(handle), static_cast<uint32_t>(pid), error);
}

}  // namespace

std::unique_ptr<ProcessRef> StartWithInheritedHandles(int program,
                                                      std::span<const std::string> argv,
                                                      std::span<const InheritedHandle> inherited,
                                                      const std::filesystem::path& working_folder,
                                                      uint32_t& error) {
  return StartChild(program, argv, nullptr, inherited, working_folder, /*bound=*/false, error);
}

std::unique_ptr<ProcessRef> StartBoundProgram(int program, std::span<const std::string> argv,
                                              std::span<const std::string> environment,
                                              std::span<const InheritedHandle> inherited,
                                              const std::filesystem::path& working_folder,
                                              uint32_t& error) {
  const std::vector<std::string> entries(environment.begin(), environment.end());
  return StartChild(program, argv, &entries, inherited, working_folder, /*bound=*/true, error);
}

uint32_t KillProcess(const ProcessRef& process) {
  if (::syscall(SYS_pidfd_send_signal, process.Handle().handle, SIGKILL, nullptr, 0u) != 0) {
    return errno == ESRCH ? kErrorSuccess : Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
