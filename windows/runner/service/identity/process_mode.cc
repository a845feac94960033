#include "windows/runner/service/identity/process_mode.h"

#include <atomic>

namespace kivovpn::service {
namespace {

// Distinct from every mode, so that an explicit "not privileged" also counts as the one setting.
constexpr int kUnset = -1;

// Process-wide by nature: the mode describes the whole process and is consulted from any thread.
std::atomic<int> g_process_mode{kUnset};

}  // namespace

void SetProcessMode(ProcessMode mode) {
  int expected = kUnset;
  g_process_mode.compare_exchange_strong(expected, static_cast<int>(mode));
}

ProcessMode GetProcessMode() {
  const int mode = g_process_mode.load();
  return mode == kUnset ? ProcessMode::kNotPrivileged : static_cast<ProcessMode>(mode);
}

bool IsPrivilegedProcess() {
  const ProcessMode mode = GetProcessMode();
  return mode == ProcessMode::kBroker || mode == ProcessMode::kService;
}

bool IsServiceMode() { return GetProcessMode() == ProcessMode::kService; }

}  // namespace kivovpn::service
