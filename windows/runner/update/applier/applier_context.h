// What the applier reads of its machine and its own process, replaceable so that the checks run
// in tests on a private machine root and a clock that moves only when told to.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "windows/runner/client/broker/installation_mode.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/update/applier/portable_swap.h"
#include "windows/runner/update/applier/user_notifier.h"

namespace kivovpn::update {

// Checks and the start of the installer must happen within this time of each other.
inline constexpr uint64_t kInstallerApplyLimitMs = 90000;
// The client must exit within this time of the ready status 0.
inline constexpr uint64_t kClientExitLimitMs = 90000;

struct ApplierContext {
  platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  const platform::Clock* clock = &platform::SystemClock();
  std::function<bool()> is_native_x64 = [] { return client::IsNativeAmd64(); };
  std::function<bool()> is_elevated = [] { return platform::IsProcessElevated(); };
  std::function<client::InstallationMode()> installation_mode = [] {
    return client::DetectInstallationMode();
  };
  std::function<std::optional<std::filesystem::path>()> module_path = [] {
    return platform::TryGetModulePath();
  };
  // Portable mode.
  platform::Sleeper* sleeper = &platform::SystemSleeper();
  UserNotifier* notifier = &SystemUserNotifier();
  SwapSteps* swap_steps = &SystemSwapSteps();
  uint64_t client_exit_limit_ms = kClientExitLimitMs;
  // Starts the client of a portable folder; RelaunchClient unless replaced.
  std::function<uint32_t(const platform::HeldFile& parent, const std::string& name)> relaunch;
};

// True when `installed` is smaller at the first element where the two differ, major first.
inline bool IsOlderVersion(const integrity::RuntimeVersion& installed,
                           const integrity::RuntimeVersion& offered) {
  if (installed.major != offered.major) return installed.major < offered.major;
  if (installed.minor != offered.minor) return installed.minor < offered.minor;
  return installed.patch < offered.patch;
}

}  // namespace kivovpn::update
