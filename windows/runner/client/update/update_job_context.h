// What the prepare and install jobs read of the machine, each part replaceable by a test: the
// machine and installation checks, the running program, the machine's paths and trust anchors,
// the staging folders, the download's settings, the elevated start and the clock of every wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "windows/runner/client/broker/installation_mode.h"
#include "windows/runner/client/update/update_download.h"
#include "windows/runner/common/update/update_staging.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"

namespace kivovpn::client {

// How long the elevated applier may take to start the installer, and the portable applier to
// report that it is ready.
inline constexpr uint64_t kInstallWaitMs = 120000;
inline constexpr uint64_t kReadyPollMs = 50;

struct UpdateJobContext {
  std::function<bool()> is_native_x64;
  // Detected afresh on every call.
  std::function<InstallationMode()> installation_mode;
  // The running program's file; empty when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> program_path;
  platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  update::UpdateStagingContext staging;
  DownloadSettings download;
  std::shared_ptr<platform::ElevatedLauncher> launcher;
  const platform::Clock* clock = &platform::SystemClock();

  // The running program on this machine, its own user's staging folder and the system's launcher.
  static UpdateJobContext System();
};

}  // namespace kivovpn::client
