// A long-running tool for the test lab (a VPN server, a load generator) started in the background
// and held by its process handle, so a test can wait on it, stop it, and never leave it running.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

class LabProcess {
 public:
  // Starts argv[0] found on PATH with the arguments, its standard output and error appended to
  // `output` (created with mode 0600). The child is killed when the thread that started it ends
  // (PR_SET_PDEATHSIG), so a crashed test leaves nothing running. Empty with the Win32 code in
  // `error` when it could not be started.
  static std::unique_ptr<LabProcess> Start(const std::vector<std::string>& argv,
                                           const std::filesystem::path& output, uint32_t& error);
  // Kills and reaps a process still running.
  ~LabProcess();
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;

  uint32_t Pid() const { return pid_; }
  // False once the process has ended (reaped or not).
  bool IsRunning() const;
  // True when the process ended within the time.
  bool WaitForExit(std::chrono::milliseconds timeout) const;
  // SIGTERM, then SIGKILL when it has not ended within the grace time; reaps.
  void Stop(std::chrono::milliseconds grace);
  // SIGKILL at once; reaps.
  void Kill() { Stop(std::chrono::milliseconds(0)); }
  // The exit status once reaped (-1 before, 128 + signal for a killed process).
  int ExitStatus() const { return exit_status_; }

 private:
  LabProcess(uint32_t pid, UniqueHandle handle) : pid_(pid), handle_(std::move(handle)) {}
  void Reap();

  uint32_t pid_;
  UniqueHandle handle_;  // pidfd
  bool reaped_ = false;
  int exit_status_ = -1;
};

// The processor time (user and system) a process has used so far, all its threads together, from
// its kernel record; empty when the task is gone. Benchmarks compare what each tunnel client costs.
std::optional<double> TaskCpuSeconds(uint32_t task_id);
// The same for one thread of this process alone.
std::optional<double> ThreadCpuSeconds(uint32_t thread_id);

}  // namespace kivovpn::platform
