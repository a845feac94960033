#include "windows/runner/service/phase_marks/phase_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::phase_marks {

void MarkPhase(std::string_view phase) {
  const std::string file =
      (platform::SystemPaths::FromEnvironment().Run() / kPhaseMarksFile).string();
  // Non-blocking: a FIFO under the name fails the open instead of holding the connect.
  const platform::UniqueHandle marks(
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!marks) return;
  struct stat status {};
  if (::fstat(marks.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string line =
      std::string(phase) + " " +
      std::to_string(static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000) + "\n";
  // One write of a short line: lines of the two processes never mix.
  (void)!::write(marks.Get(), line.data(), line.size());
}

}  // namespace kivovpn::phase_marks
