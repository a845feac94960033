/*
 * Reads a process's audit session id as decimal text from its sessionid file under /proc. The id
 * is set to 0 on entry and replaced only after the whole text has parsed, so a caller finds 0
 * after any failure and must look at the returned code to tell that from "no session".
 */
#include "windows/runner/platform/ipc/process_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// The kernel's "no session" value (AUDIT_SID_UNSET).
constexpr uint32_t kUnsetSession = 0xFFFFFFFFu;
// Ten digits and a newline at most.
constexpr size_t kMaxSessionText = 16;

// Tells a process that is gone from a kernel that offers no sessionid file. O_PATH only locates
// the folder, so no read permission on it is needed.
bool ProcessExists(uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  UniqueHandle handle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return handle.IsValid();
}

}  // namespace

uint32_t GetProcessSessionId(uint32_t pid, uint32_t& session_id) {
  session_id = 0;
  if (pid == 0) return kErrorInvalidParameter;
  const std::string path = "/proc/" + std::to_string(pid) + "/sessionid";
  UniqueHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno != ENOENT) return Win32FromErrno(errno);
    // Without audit sessions the file is missing for every process; only a missing process fails.
    return ProcessExists(pid) ? kErrorSuccess : kErrorInvalidParameter;
  }
  char text[kMaxSessionText];
  ssize_t got;
  do {
    got = ::read(file.Get(), text, sizeof(text));
  } while (got < 0 && errno == EINTR);
  // The process can end between the open and this read; ESRCH then gives the same answer as a
  // process that was never there.
  if (got < 0) return errno == ESRCH ? kErrorInvalidParameter : Win32FromErrno(errno);
  size_t length = static_cast<size_t>(got);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
  uint32_t value = 0;
  const auto [end, status] = std::from_chars(text, text + length, value);
  // The number must fill the trimmed text: "12\n" gives 12, while "12x", an empty file or a value
  // above 32 bits is invalid data.
  if (length == 0 || status != std::errc() || end != text + length) return kErrorInvalidData;
  session_id = value == kUnsetSession ? 0 : value;
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
