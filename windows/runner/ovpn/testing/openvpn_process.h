// Debian's openvpn run in a network namespace of the lab under supervision, with its log in a
// file the tests read: the common part of the test server and of the reference client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/ovpn/testing/private_folder.h"
#include "windows/runner/platform/network/testing/lab_process.h"

namespace kivovpn::ovpn::testing {

// Bounds a start: openvpn reaches "Initialization Sequence Completed" within a second or two here;
// the bound only stops a broken setup from hanging the test.
inline constexpr std::chrono::milliseconds kOpenVpnStartTimeout{20000};
inline constexpr std::string_view kInitializationCompleted = "Initialization Sequence Completed";

class OpenVpnProcess {
 public:
  // Starts `openvpn --config <config> <extra arguments>` inside the namespace, logging (appending)
  // to `log`; returns at once. Empty with a reason when the process could not be started.
  static std::unique_ptr<OpenVpnProcess> Start(const std::string& namespace_name,
                                               const std::filesystem::path& config,
                                               const std::filesystem::path& log,
                                               const std::vector<std::string>& extra_arguments,
                                               std::string& error);
  // Kills and reaps a process still running.
  ~OpenVpnProcess() = default;
  OpenVpnProcess(const OpenVpnProcess&) = delete;
  OpenVpnProcess& operator=(const OpenVpnProcess&) = delete;

  // Waits until the text logged since this start holds the fragment. False when the time is up or
  // the process ended first (the reason then says which, with the log's tail).
  bool WaitForLog(std::string_view fragment, std::chrono::milliseconds timeout,
                  std::string& error) const;
  // Everything this run logged.
  std::string Log() const;
  bool IsRunning() const { return process_->IsRunning(); }
  uint32_t Pid() const { return process_->Pid(); }
  // SIGTERM (openvpn says goodbye to its peers) and, after the grace time, SIGKILL; reaps.
  void Stop(std::chrono::milliseconds grace);
  // SIGKILL at once; reaps.
  void Kill() { process_->Kill(); }

 private:
  OpenVpnProcess(std::unique_ptr<platform::LabProcess> process, std::filesystem::path log,
                 uintmax_t log_start)
      : process_(std::move(process)), log_(std::move(log)), log_start_(log_start) {}

  std::unique_ptr<platform::LabProcess> process_;
  std::filesystem::path log_;
  uintmax_t log_start_;  // size of the (appended) log when this run began
};

// The text of a file from an offset on; empty when it cannot be read.
std::string ReadFileFrom(const std::filesystem::path& path, uintmax_t offset);

// Polls a log file (from the offset on) until it holds the fragment. False with a reason (and the
// log's tail) when the time is up, or at once when `running` says the writer has ended.
bool WaitForLogText(const std::filesystem::path& log, uintmax_t offset, std::string_view fragment,
                    std::chrono::milliseconds timeout, const std::function<bool()>& running,
                    std::string& error);

}  // namespace kivovpn::ovpn::testing
