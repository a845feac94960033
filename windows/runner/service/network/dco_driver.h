// The data-channel-offload driver: before each OpenVPN connection, make sure a started device with
// a driver at least as new as the shipped package exists (installing or updating it), remember a
// restart the system asked for, and report the driver's state and version for diagnostics.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "windows/runner/common/dco_package/dco_package.h"
#include "windows/runner/common/diagnostic_words/check_result.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/network/dco_device_layer.h"

namespace kivovpn::network {

struct DcoDriverStatus {
  CheckResult state = CheckResult::kUnknown;  // kPassed, kFailed or kUnknown
  // a.b.c.d; empty unless every driver device reported the same readable version.
  std::string version_text;
};

// One per process, owned with the OpenVPN module and handed by reference to the diagnostics
// snapshot: it holds the installation cache and the restart flag, which must live as long as the
// process does.
class DcoDriver {
 public:
  DcoDriver(const platform::SystemPaths& paths, std::filesystem::path module_directory,
            DcoDeviceLayer& devices);
  DcoDriver(const DcoDriver&) = delete;
  DcoDriver& operator=(const DcoDriver&) = delete;

  // True when a started driver device with a current driver is available, installing the package
  // when needed. False at once while a restart is pending.
  bool EnsureDcoDriver();
  // Installs or updates the package's driver and creates the device when none exists; true when a
  // started, current device is there afterwards.
  bool InstallDcoDriver();
  // True when this process saw a restart request, or the machine's restart marker exists or
  // cannot be checked. Safe on any thread.
  bool IsDcoRestartPending() const;
  // For the diagnostics snapshot; never waits for an installation.
  DcoDriverStatus QueryDcoDriverStatus() const;
  // Whether OpenVPN can be offered now, installing nothing: the package's files beside this
  // program and a started driver device. Here the device is the kernel's TUN driver as this
  // process opens it, so the answer is the service's own, whoever may open the device.
  bool IsDcoDriverAvailable() const;

 private:
  enum class DeviceState { kAny, kStarted };
  struct DeviceSearch {
    bool suitable = false;
    bool installing_may_help = true;
  };

  std::filesystem::path PackageFolder() const;
  uint64_t PackageVersion() const;
  DeviceSearch FindDcoDevice(DeviceState required, uint64_t minimum_version) const;
  bool CreateDcoDevice(const std::filesystem::path& inf, uint64_t inf_version);
  void MarkDcoRestartPending();

  const platform::SystemPaths& paths_;
  const std::filesystem::path module_directory_;
  DcoDeviceLayer& devices_;

  // Recursive so that InstallDcoDriver, which takes it for callers of its own, can also run under
  // EnsureDcoDriver's hold.
  std::recursive_mutex install_mutex_;
  bool installed_ = false;  // an installation succeeded in this process; under install_mutex_
  // Once set it stays set: the restart the system asked for has not happened in this process.
  std::atomic<uint8_t> restart_pending_{0};
};

}  // namespace kivovpn::network
