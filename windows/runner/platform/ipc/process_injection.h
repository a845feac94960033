// Whether a process may run code its program did not bring: the dynamic loader was told at its
// start to load code of the starter's choice, or another process traces it. The kill switch's
// permit is for the signed client's own code only, so such a process is not let in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::platform {

struct CodeInjection {
  enum class Kind : uint8_t { kLoaderVariable, kTraced };
  Kind kind = Kind::kLoaderVariable;
  std::string variable;     // kLoaderVariable: the variable's name, "LD_PRELOAD"
  uint32_t tracer_pid = 0;  // kTraced: the tracer, as the process's status names it
  bool operator==(const CodeInjection&) const = default;
};

// The first variable of a start environment (NUL-separated "NAME=value" entries, as
// /proc/<pid>/environ holds it) that makes the dynamic loader load code of the starter's choice.
std::optional<std::string> FindLoaderInjection(std::string_view environment);
// The TracerPid of a /proc/<pid>/status text; empty when the line is missing or malformed.
std::optional<uint32_t> ParseTracerPid(std::string_view status);

// Reads the process's start environment and status (root may read any process's). An unreadable
// process (gone, or not this caller's to read) gives kErrorAccessDenied or the read's error, and
// the caller refuses it as it refuses an injected one.
uint32_t InspectProcessInjection(uint32_t pid, std::optional<CodeInjection>& found);
// The same for the calling process: its environment now (a process that is not dumpable cannot
// read its own /proc/self/environ) and its status.
std::optional<CodeInjection> InspectOwnInjection();

// For the user: "LD_PRELOAD is set" or "it is being traced by process 1234".
std::string DescribeCodeInjection(const CodeInjection& injection);

// Makes the calling process not dumpable: no process of its account may attach to it, read its
// memory or open its /proc files that show it (root still may). Kept across fork, not across exec.
uint32_t ForbidTracingBySameAccount();
// Whether the held process runs as the caller's own account (not root) and is not dumpable, so
// that its program shows to root alone: a first instance of the desktop client to a later one.
bool IsShieldedProcessOfCaller(const ProcessRef& process);
// Takes the variable out of the calling process's environment (what it and its children see).
void RemoveEnvironmentVariable(const std::string& name);

}  // namespace kivovpn::platform
