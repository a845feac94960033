// The desktop client's run: one instance per user session, the main window with the UI engine,
// the event loop, and the broker's shutdown on the way out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/client/host/host_window.h"
#include "windows/runner/client/host/instance_identity.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::client {

inline constexpr std::string_view kWindowTitle = "KivoVPN";
inline constexpr WindowPoint kWindowOrigin{10, 10};
inline constexpr WindowSize kWindowSize{1080, 680};

inline constexpr std::string_view kInstanceLockMessage =
    "KivoVPN could not open safely because its instance lock is unavailable or no existing KivoVPN "
    "window could be activated.\n\nWait for KivoVPN to finish starting, then try again.";

inline constexpr uint32_t kClientExitSuccess = 0;
inline constexpr uint32_t kClientExitFailure = 1;

struct ClientRun {
  const platform::SystemPaths* paths = nullptr;
  const platform::Clock* clock = nullptr;
  platform::Sleeper* sleeper = nullptr;
  // The identity a later start checks the first instance against (this program's own).
  std::function<InstanceIdentity()> identity;
  // Shows the error message of a start that cannot go on.
  std::function<void(std::string_view message)> show_error;
  // The "data" folder beside the program, and the arguments after the program's name.
  std::filesystem::path data_folder;
  std::vector<std::string> arguments;
  // Made only for a first instance, when the window is about to be created.
  std::function<HostEnvironment()> make_environment;
};

// Needs a running QApplication object for the window (not for a start that ends at the instance
// lock). Returns the process exit code: 0 after a normal end or after activating another
// instance, 1 when the instance lock or the window cannot be had.
uint32_t RunClient(ClientRun& run);

}  // namespace kivovpn::client
