// The portable broker started from the staged service's verified descriptor, bound to the
// launcher and held at its start gate until the client has taken it over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::runtime_launcher {

inline constexpr std::string_view kPortableBrokerSwitch = "--kivovpn-portable-broker";
// Where the broker finds its gate.
inline constexpr int kBrokerGateNumber = 3;

// The broker's environment: the service manager's PATH, KIVOVPN_ROOT when the machine root is not
// "/", and the gate's entry.
std::vector<std::string> BuildBrokerEnvironment(const platform::SystemPaths& paths);

// The broker's command line: the staged service's path, the switch and the client's pid.
std::vector<std::string> BrokerCommandLine(const std::filesystem::path& service,
                                           uint32_t client_pid);

class GatedBroker {
 public:
  // Starts `program` (a held descriptor) with `argv` and `environment` in `folder`, waiting at its
  // gate. Null with the system's code in `error`.
  static std::unique_ptr<GatedBroker> Start(int program, std::span<const std::string> argv,
                                            std::span<const std::string> environment,
                                            const std::filesystem::path& folder, uint32_t& error);
  GatedBroker(const GatedBroker&) = delete;
  GatedBroker& operator=(const GatedBroker&) = delete;
  // A broker that was never let through does not outlive its launcher's interest in it.
  ~GatedBroker();

  const platform::ProcessRef& process() const { return *process_; }
  // Lets it run: one byte through the gate. 0, or the system's code (the broker then ends).
  uint32_t Resume();
  // Ends it at once and waits for its end.
  void Terminate();

 private:
  GatedBroker(std::unique_ptr<platform::ProcessRef> process, platform::UniqueHandle gate)
      : process_(std::move(process)), gate_(std::move(gate)) {}

  std::unique_ptr<platform::ProcessRef> process_;
  platform::UniqueHandle gate_;  // the write end; closed once the broker was let through
  bool resumed_ = false;
};

}  // namespace kivovpn::runtime_launcher
