// The client's side of the portable bootstrap: start a sealed copy of kivovpn-runtime elevated
// (the copy is what was checked), take the broker's process from it over a one-shot pipe, prove
// that broker runs from the manifest's runtime folder, and answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::client {

inline constexpr std::string_view kRuntimeLauncherFileName = "kivovpn-runtime";
inline constexpr std::string_view kPrepareRuntimeArgument = "--prepare-runtime";
// The longest wait for the launcher's connection and for each transfer.
inline constexpr uint64_t kBootstrapWaitMs = 120000;

// The oldest system the bootstrap runs on: 10.0 build 14393.
bool MeetsBootstrapMinimumVersion(uint32_t major, uint32_t minor, uint32_t build);

struct BootstrapEnvironment {
  const platform::SystemPaths& paths;
  const platform::Clock& clock;
  platform::ElevatedLauncher& launcher;
  // The running client's program; kivovpn-runtime lies beside it.
  std::function<std::optional<std::filesystem::path>()> module_path;
  // True when the system meets MeetsBootstrapMinimumVersion; unset counts as not met.
  std::function<bool()> system_supported;
};

// The broker's process (the caller owns it) with its expected program path in
// `expected_broker_path` (cleared first, left empty on failure), or null with the reason in the
// thread's last error: 1150 for a system too old; the file, sealed copy, manifest and signature
// checks' codes; the pipe's; the launcher's start error (1223 when elevation is refused); 1460 or
// 1223 from the waits (1223 when the launcher ended or `shutdown` was set); the launcher's own
// error from its request; 5 when the request, the broker or the runtime folder fails its check.
// Null without touching the last error when `expected_broker_path` is null, and after the version
// check when `shutdown` is already set.
std::unique_ptr<platform::ProcessRef> BootstrapPortableRuntime(const BootstrapEnvironment& env,
                                                               platform::WaitHandle shutdown,
                                                               std::filesystem::path*
                                                                   expected_broker_path);

// The bootstrap pipe's transfers, each moving every byte: the read watches the launcher only
// (and takes the handles passed beside the bytes), the write the launcher and `shutdown`. The
// launcher's end or the shutdown gives 1223, a transfer not done within kBootstrapWaitMs 1460.
// False with the reason in the thread's last error.
bool BootstrapPipeRead(platform::PipeServer& pipe, std::span<uint8_t> buffer,
                       const platform::ProcessRef& launcher, const platform::Clock& clock,
                       std::vector<platform::UniqueHandle>& handles);
bool BootstrapPipeWrite(platform::PipeServer& pipe, std::span<const uint8_t> buffer,
                        const platform::ProcessRef& launcher, platform::WaitHandle shutdown,
                        const platform::Clock& clock);

// True when `broker` is present, is process `pid`, still runs as root, and, where this process may
// read its image, runs the program at `expected_image`.
bool CheckBootstrapBroker(const platform::ProcessRef* broker, uint32_t pid,
                          const std::filesystem::path& expected_image);

}  // namespace kivovpn::client
