// What the application module learns before it offers an update: the running program's version,
// the system's build number, the architecture and the installation mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::client {

// The system has no Windows version of its own; it reports 10.0 with the first Windows 11 build,
// the release whose behaviour this build keeps, so version rules read as there.
inline constexpr uint32_t kStandInSystemMajor = 10;
inline constexpr uint32_t kStandInSystemMinor = 0;
inline constexpr uint32_t kStandInSystemBuild = 22000;

// The facts the map is built from, each a function so that tests can give any of them.
struct UpdateEnvironmentSources {
  std::function<bool()> is_native_x64;
  // The system's build number; empty when it cannot be had.
  std::function<std::optional<uint32_t>()> system_build;
  // The running program's file; empty when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> program_path;
  // "installed", "portable" or "unavailable", detected afresh on every call.
  std::function<std::string()> installation_mode;

  // The running machine and program, with the given installation-mode detection.
  static UpdateEnvironmentSources System(std::function<std::string()> installation_mode);
};

// {"version": major.minor.patch of the program (product name required), "windows_build": int32,
// "arch": "x64", "installation_mode": text}; empty when the machine is not native x64, the build
// number or the program's version cannot be read.
std::optional<codec::TypedValueMap> BuildUpdateEnvironment(const UpdateEnvironmentSources& sources);

}  // namespace kivovpn::client
