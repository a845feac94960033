// What the service knows of itself for a hand-off: its own process identity and its own program
// file. An interface so that the checks can be proven with another identity in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "windows/runner/common/handoff/portable_service_lease.h"

namespace kivovpn_handoff {

class ServiceProcessSelf {
 public:
  virtual ~ServiceProcessSelf() = default;
  // The running process's pid, creation time and session; a Win32 code when one cannot be read.
  virtual uint32_t Identity(ProcessIdentity& identity) = 0;
  // The running program's path; empty when it cannot be read.
  virtual std::optional<std::filesystem::path> ModulePath() = 0;
};

// The process this code runs in.
class CurrentServiceProcess final : public ServiceProcessSelf {
 public:
  uint32_t Identity(ProcessIdentity& identity) override;
  std::optional<std::filesystem::path> ModulePath() override;
};

}  // namespace kivovpn_handoff
