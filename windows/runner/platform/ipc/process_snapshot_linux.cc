/*
 * Walks /proc, keeps the entries whose names are pids and takes each command name from that
 * process's stat text. Processes start and end during the walk, so the result is not the picture
 * of one instant. When listing fails midway, the entries gathered so far stay in the output beside
 * the error.
 */
#include "windows/runner/platform/ipc/process_snapshot.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process_files_linux.h"

namespace kivovpn::platform {

namespace {

// Accepts a name only when all of it is a nonzero 32-bit decimal number: "1234" passes, "self" and
// "12a" do not.
std::optional<uint32_t> PidOf(const std::string& name) {
  uint32_t pid = 0;
  const auto [end, status] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (status != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

uint32_t TakeProcessSnapshot(std::vector<ProcessSnapshotEntry>& processes) {
  processes.clear();
  std::error_code error;
  std::filesystem::directory_iterator it("/proc", error);
  if (error) return Win32FromErrno(error.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return Win32FromErrno(error.value());
    const std::optional<uint32_t> pid = PidOf(it->path().filename().string());
    if (!pid) continue;
    // A process gone since the listing has no stat any more.
    const auto stat = ReadProcFile(*pid, "stat");
    if (!stat) continue;
    // For "42 (my app) S 1" this gives "my app", without the parentheses.
    std::optional<std::string> name = ParseCommandName(*stat);
    if (!name) continue;
    processes.push_back({*pid, std::move(*name)});
  }
  // A failed increment can leave the end iterator, which stops the loop before its own check, so
  // the error is looked at again here.
  return error ? Win32FromErrno(error.value()) : kErrorSuccess;
}

}  // namespace kivovpn::platform
