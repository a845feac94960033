#include "windows/runner/platform/ipc/process_injection.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"

extern char** environ;

namespace kivovpn::platform {
namespace {

// The variables with which glibc's dynamic loader (ld.so) loads code the starter chose: objects
// to load first (LD_PRELOAD), auditing objects called at every binding (LD_AUDIT), folders
// searched before the system's for every library (LD_LIBRARY_PATH), and the folder $ORIGIN in a
// library path stands for when the program's own cannot be found (LD_ORIGIN_PATH). The loader's
// other LD_* variables (LD_BIND_NOW, LD_BIND_NOT, LD_DEBUG, LD_DEBUG_OUTPUT, LD_DYNAMIC_WEAK,
// LD_HWCAP_MASK, LD_PROFILE, LD_PROFILE_OUTPUT, LD_SHOW_AUXV, LD_TRACE_LOADED_OBJECTS,
// LD_USE_LOAD_BIAS, LD_VERBOSE, LD_WARN, LD_ASSUME_KERNEL) change when or how the same system
// libraries are bound or what is reported, never which code runs: they are let through.
constexpr std::array<std::string_view, 4> kLoaderInjectionVariables = {
    "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "LD_ORIGIN_PATH"};

// A status file is a few KiB; an environment may be much larger and is read to its end.
constexpr size_t kReadChunk = 16384;
constexpr size_t kMaxEnvironment = 8 << 20;

std::optional<std::string> LoaderVariableOf(std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = entry.substr(0, equals);
  for (std::string_view variable : kLoaderInjectionVariables) {
    // An empty value loads nothing.
    if (name == variable && equals + 1 < entry.size()) return std::string(variable);
  }
  return std::nullopt;
}

uint32_t ReadProcFile(uint32_t pid, const char* leaf, size_t limit, std::string& text) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
  UniqueHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return SetLastErrorFromErrno();
  text.clear();
  for (;;) {
    const size_t at = text.size();
    text.resize(at + kReadChunk);
    const ssize_t got = ::read(file.Get(), text.data() + at, kReadChunk);
    if (got < 0 && errno == EINTR) {
      text.resize(at);
      continue;
    }
    if (got < 0) return SetLastErrorFromErrno();
    text.resize(at + static_cast<size_t>(got));
    if (got == 0) return kErrorSuccess;
    if (text.size() > limit) return kErrorInvalidData;
  }
}

}  // namespace

std::optional<std::string> FindLoaderInjection(std::string_view environment) {
  for (size_t at = 0; at < environment.size();) {
    const size_t end = std::min(environment.find('\0', at), environment.size());
    if (auto variable = LoaderVariableOf(environment.substr(at, end - at))) return variable;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<uint32_t> ParseTracerPid(std::string_view status) {
  constexpr std::string_view kKey = "\nTracerPid:";
  const size_t key = status.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  size_t at = key + kKey.size();
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
  const size_t end = std::min(status.find('\n', at), status.size());
  uint32_t pid = 0;
  const auto [stop, result] = std::from_chars(status.data() + at, status.data() + end, pid);
  if (result != std::errc() || stop != status.data() + end) return std::nullopt;
  return pid;
}

uint32_t InspectProcessInjection(uint32_t pid, std::optional<CodeInjection>& found) {
  found.reset();
  if (pid == 0) return kErrorInvalidParameter;
  std::string text;
  if (const uint32_t error = ReadProcFile(pid, "status", kReadChunk * 4, text);
      error != kErrorSuccess) {
    return error;
  }
  const std::optional<uint32_t> tracer = ParseTracerPid(text);
  if (!tracer) return kErrorInvalidData;
  if (*tracer != 0) {
    found = CodeInjection{CodeInjection::Kind::kTraced, {}, *tracer};
    return kErrorSuccess;
  }
  if (const uint32_t error = ReadProcFile(pid, "environ", kMaxEnvironment, text);
      error != kErrorSuccess) {
    return error;
  }
  if (auto variable = FindLoaderInjection(text)) {
    found = CodeInjection{CodeInjection::Kind::kLoaderVariable, std::move(*variable), 0};
  }
  return kErrorSuccess;
}

std::optional<CodeInjection> InspectOwnInjection() {
  std::string status;
  if (ReadProcFile(static_cast<uint32_t>(::getpid()), "status", kReadChunk * 4, status) ==
      kErrorSuccess) {
    if (const std::optional<uint32_t> tracer = ParseTracerPid(status); tracer && *tracer != 0) {
      return CodeInjection{CodeInjection::Kind::kTraced, {}, *tracer};
    }
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (auto variable = LoaderVariableOf(*entry)) {
      return CodeInjection{CodeInjection::Kind::kLoaderVariable, std::move(*variable), 0};
    }
  }
  return std::nullopt;
}

std::string DescribeCodeInjection(const CodeInjection& injection) {
  if (injection.kind == CodeInjection::Kind::kTraced) {
    return "it is being traced by process " + std::to_string(injection.tracer_pid);
  }
  return injection.variable + " is set";
}

uint32_t ForbidTracingBySameAccount() {
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? kErrorSuccess : SetLastErrorFromErrno();
}

bool IsShieldedProcessOfCaller(const ProcessRef& process) {
  const uid_t own = ::geteuid();
  const std::optional<CallerToken> account = process.EffectiveAccount();
  if (own == 0 || !account || account->uid() != own) return false;
  // The kernel gives a process's private /proc files to root while the process is not dumpable.
  struct stat file {};
  const std::string path = "/proc/" + std::to_string(process.Identity().pid) + "/environ";
  return ::stat(path.c_str(), &file) == 0 && file.st_uid == 0 && process.IsAlive();
}

void RemoveEnvironmentVariable(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace kivovpn::platform
