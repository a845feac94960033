// Counts the system calls a running process makes, as `perf stat -e raw_syscalls:sys_enter -p`
// does: one counter on the tracepoint for each of its threads, each inherited by the threads it
// starts. Needs root (or a permissive perf_event_paranoid).
#pragma once

#include <linux/perf_event.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::host::testing {

class SystemCallCounter {
 public:
  // The tracepoint's id, found before the counted process starts: mounting tracefs for the look
  // is a change of the machine's folders that a running service notices and works on.
  static std::optional<uint64_t> SysEnterTracepoint(std::string& error) {
    for (const char* tracefs : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      // Listing the folder mounts tracefs where the kernel mounts it on first use.
      std::error_code ignored;
      std::filesystem::directory_iterator(tracefs, ignored);
      if (const std::optional<uint64_t> id = ReadTracepointId(tracefs)) return id;
    }
    if (const std::optional<uint64_t> id = FromPrivateTracefs()) return id;
    error = "no raw_syscalls:sys_enter tracepoint in tracefs, mounted or mountable";
    return std::nullopt;
  }

  // Starts counting at once; `error` says why nothing is counted.
  SystemCallCounter(uint32_t pid, uint64_t tracepoint, std::string& error) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = tracepoint;
    attr.inherit = 1;
    std::error_code listed;
    for (const auto& task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", listed)) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      platform::UniqueHandle counter(static_cast<int>(
          ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC)));
      // A thread that ended since the listing has nothing left to count.
      if (!counter && errno == ESRCH) continue;
      if (!counter) {
        error = "perf_event_open: " + std::to_string(errno);
        counters_.clear();
        return;
      }
      counters_.push_back(std::move(counter));
    }
    if (counters_.empty()) error = listed ? listed.message() : "no thread to count";
  }

  bool ok() const { return !counters_.empty(); }

  // The system calls of every counted thread so far; empty when one cannot be read.
  std::optional<uint64_t> Total() const {
    uint64_t total = 0;
    for (const platform::UniqueHandle& counter : counters_) {
      uint64_t count = 0;
      if (::read(counter.Get(), &count, sizeof count) != sizeof count) return std::nullopt;
      total += count;
    }
    return total;
  }

 private:
  // A fresh machine (a container's, say) may have tracefs mounted nowhere: it is mounted on a
  // folder of our own for the one read and taken away again, leaving the machine as it was.
  static std::optional<uint64_t> FromPrivateTracefs() {
    std::string folder = (std::filesystem::temp_directory_path() / "kv.tracefs.XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
    std::optional<uint64_t> id;
    if (::mount("nodev", folder.c_str(), "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
      id = ReadTracepointId(folder);
      ::umount2(folder.c_str(), MNT_DETACH);
    }
    ::rmdir(folder.c_str());
    return id;
  }

  static std::optional<uint64_t> ReadTracepointId(const std::string& tracefs) {
    std::ifstream id(tracefs + "/events/raw_syscalls/sys_enter/id");
    uint64_t value = 0;
    if (id >> value) return value;
    return std::nullopt;
  }

  std::vector<platform::UniqueHandle> counters_;
};

}  // namespace kivovpn::host::testing
