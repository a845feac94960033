/*
 * Finds out whether a present device runs a driver good enough for OpenVPN, and tries to bring one
 * about when none does. Installation and the availability check share one device search, which
 * also tells whether installing could help. The status query walks the devices itself, because it
 * must tell an incomplete check from a negative answer. Installation goes from the mildest step to
 * the strongest: stage the package, update an existing device, create a new one, searching again
 * in between. A restart request at any of these steps sets a process flag and a registry marker,
 * and later attempts then stop early.
 */
#include "windows/runner/service/network/dco_driver.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/dco_driver_version.h"
#include "windows/runner/service/network/inf_driver_version.h"

namespace kivovpn::network {
namespace {

using platform::kErrorFileNotFound;
using platform::kErrorInvalidData;
using platform::kErrorNoMoreItems;
using platform::kErrorSuccess;

constexpr std::string_view kRootDcoHardwareId = "root\\ovpn-dco";
// The status query looks at no more devices than this.
constexpr size_t kMaxStatusScanDevices = 4096;

// Ids that could not be read count as no match, so such a device neither satisfies a search nor
// spoils it.
bool NamesDco(const NetworkDevice& device) {
  if (device.hardware_ids_error != kErrorSuccess) return false;
  for (const auto& id : device.hardware_ids) {
    if (platform::EqualsIgnoringCase(id, kDcoHardwareId) ||
        platform::EqualsIgnoringCase(id, kRootDcoHardwareId)) {
      return true;
    }
  }
  return false;
}

// A node status that could not be read counts as not started, since the zeros left in the other
// fields then prove nothing.
bool IsStarted(const NetworkDevice& device) {
  return device.node_status_error == kErrorSuccess &&
         (device.node_status & kDeviceNodeStarted) != 0 &&
         (device.node_status & kDeviceNodeHasProblem) == 0 && device.problem_number == 0;
}

// Missing text and malformed text both come back empty, and the callers treat the two alike.
std::optional<uint64_t> DeviceDriverVersion(const NetworkDevice& device) {
  if (!device.driver_version) return std::nullopt;
  return ParseDriverVersion(*device.driver_version);
}

// kErrorSuccess when the marker exists, kErrorFileNotFound when it does not, else why it could
// not be checked.
uint32_t OpenRestartMarker(const platform::SystemPaths& paths) {
  platform::RegistryKey key;
  return platform::RegistryHive::LocalMachine(paths).OpenKey(common::kPendingDcoRestartKeyPath,
                                                             key);
}

}  // namespace

DcoDriver::DcoDriver(const platform::SystemPaths& paths, std::filesystem::path module_directory,
                     DcoDeviceLayer& devices)
    : paths_(paths), module_directory_(std::move(module_directory)), devices_(devices) {}

std::filesystem::path DcoDriver::PackageFolder() const {
  return DcoPackageFolder(module_directory_, devices_.WindowsBuild());
}

uint64_t DcoDriver::PackageVersion() const {
  // Without the executable's folder the path would be relative to wherever the process stands.
  if (module_directory_.empty()) return 0;
  return ReadInfDriverVersion(PackageFolder() / kDcoInfName);
}

// Only a marker known to be absent means no restart is due. An error such as denied access
// therefore blocks installation too, whereas QueryDcoDriverStatus reports that case as unknown.
bool DcoDriver::IsDcoRestartPending() const {
  return restart_pending_.load() != 0 || OpenRestartMarker(paths_) != kErrorFileNotFound;
}

void DcoDriver::MarkDcoRestartPending() {
  // The flag is set before the registry is touched, so this process stays blocked even when the
  // marker cannot be written.
  restart_pending_.exchange(1);
  // The product key is made persistent first: made as a missing parent of the volatile marker it
  // would become volatile itself and take the keys made below it later with it at the restart.
  const platform::RegistryHive hive = platform::RegistryHive::LocalMachine(paths_);
  platform::RegistryKey key;
  if (hive.CreateKey(common::kProductKeyPath, platform::RegistryKeyOption::kNonVolatile, key) !=
      kErrorSuccess) {
    return;  // the process flag still holds
  }
  hive.CreateKey(common::kPendingDcoRestartKeyPath, platform::RegistryKeyOption::kVolatile, key);
}

DcoDriver::DeviceSearch DcoDriver::FindDcoDevice(DeviceState required,
                                                 uint64_t minimum_version) const {
  DeviceSearch search;
  NetworkDeviceList list;
  if (devices_.ListNetworkDevices(list) != kErrorSuccess) {
    search.installing_may_help = false;
    return search;
  }
  bool found = false;
  bool unsuitable = false;
  for (const auto& device : list.devices) {
    if (!NamesDco(device)) continue;
    const bool matching = required == DeviceState::kAny || IsStarted(device);
    if (matching) found = true;
    // Zero asks for presence and state only, so an old or unreadable driver version does not count
    // against the device.
    if (minimum_version == 0) continue;
    const std::optional<uint64_t> version = DeviceDriverVersion(device);
    if (matching && (!version || *version < minimum_version ||
                     DriverVersionMajor(*version) != DriverVersionMajor(minimum_version))) {
      unsuitable = true;
    }
    // A newer driver, or a running one we cannot read, is not replaced by installing ours.
    if ((version && *version > minimum_version) || (!version && matching)) {
      search.installing_may_help = false;
    }
  }
  // An enumeration that broke off may hide a device with a wrong driver, so neither a positive
  // answer nor an installation may rest on it.
  if (list.end_error != kErrorNoMoreItems) {
    search.installing_may_help = false;
    unsuitable = true;
  }
  search.suitable = found && !unsuitable;
  return search;
}

bool DcoDriver::EnsureDcoDriver() {
  const uint64_t package_version = PackageVersion();
  // Both refusals come before the lock, so a caller with nothing to install or a restart due does
  // not wait for a running installation.
  if (package_version == 0 || IsDcoRestartPending()) return false;
  const std::lock_guard<std::recursive_mutex> hold(install_mutex_);
  // The remembered success is checked against the devices again, because the device may have
  // stopped or gone since then.
  if (installed_ && FindDcoDevice(DeviceState::kStarted, package_version).suitable) return true;
  installed_ = InstallDcoDriver();
  return installed_;
}

bool DcoDriver::InstallDcoDriver() {
  const std::lock_guard<std::recursive_mutex> hold(install_mutex_);
  if (module_directory_.empty()) return false;
  const std::filesystem::path folder = PackageFolder();
  if (!HasDcoPackageFiles(folder)) return false;
  const std::filesystem::path inf = folder / kDcoInfName;
  const uint64_t package_version = ReadInfDriverVersion(inf);
  if (package_version == 0 || IsDcoRestartPending()) return false;

  const DeviceSearch before = FindDcoDevice(DeviceState::kStarted, package_version);
  if (before.suitable) return true;
  // Stops before the driver store is touched when the devices could not be listed in full, or when
  // a newer or unreadable driver would be in the way.
  if (!before.installing_may_help) return false;

  RestartRequest restart = RestartRequest::kNone;
  // The return code is not consulted; the search further down judges by what the devices really
  // run. Only the restart request ends the attempt here.
  devices_.InstallDriverPackage(inf, restart);
  if (restart == RestartRequest::kRequired) {
    MarkDcoRestartPending();
    return false;
  }
  if (FindDcoDevice(DeviceState::kStarted, package_version).suitable) return true;

  // Looks for a device in any state and with any version. If there is one, its driver is updated
  // in place, so that no second device is created beside it.
  if (FindDcoDevice(DeviceState::kAny, 0).suitable) {
    devices_.UpdateDeviceDriver(kDcoHardwareId, inf, restart);
    if (restart == RestartRequest::kRequired) {
      MarkDcoRestartPending();
      return false;
    }
    return FindDcoDevice(DeviceState::kStarted, package_version).suitable;
  }
  return CreateDcoDevice(inf, package_version);
}

bool DcoDriver::CreateDcoDevice(const std::filesystem::path& inf, uint64_t inf_version) {
  std::unique_ptr<RootDevice> device;
  if (devices_.CreateRootDevice(inf, kDcoHardwareId, device) != kErrorSuccess) return false;
  RestartRequest restart = RestartRequest::kNone;
  if (devices_.UpdateDeviceDriver(kDcoHardwareId, inf, restart) != kErrorSuccess) {
    // The device is registered by now, so merely dropping the object would leave a device without
    // a driver behind.
    device->Remove();
    return false;
  }
  if (restart == RestartRequest::kRequired) MarkDcoRestartPending();
  // Releases the device list; the registered device stays and has to show up in the search below.
  // A restart request noted above makes the result false without searching.
  device.reset();
  return !IsDcoRestartPending() && FindDcoDevice(DeviceState::kStarted, inf_version).suitable;
}

bool DcoDriver::IsDcoDriverAvailable() const {
  if (module_directory_.empty() || !HasDcoPackageFiles(PackageFolder())) return false;
  // The minimum of 0 leaves the version out of it: an outdated but started driver still counts as
  // available, and EnsureDcoDriver deals with its age.
  return FindDcoDevice(DeviceState::kStarted, 0).suitable;
}

DcoDriverStatus DcoDriver::QueryDcoDriverStatus() const {
  const uint32_t marker = OpenRestartMarker(paths_);
  const bool pending = restart_pending_.load() != 0 || marker == kErrorSuccess;
  const bool read_error = marker != kErrorSuccess && marker != kErrorFileNotFound;

  NetworkDeviceList list;
  // Without a device list the default result goes out, kUnknown with no version, even while a
  // restart is pending.
  if (devices_.ListNetworkDevices(list) != kErrorSuccess) return {};
  bool started_seen = false;
  bool incomplete = false;
  bool versions_disagree = false;
  std::optional<uint64_t> remembered;
  const size_t scanned = std::min(list.devices.size(), kMaxStatusScanDevices);
  for (size_t index = 0; index < scanned; ++index) {
    // At the last slot of the limit more devices may follow, so finding nothing is no longer a
    // firm no. A started device seen by then still gives kPassed.
    if (index == kMaxStatusScanDevices - 1) incomplete = true;
    const NetworkDevice& device = list.devices[index];
    if (device.hardware_ids_error != kErrorSuccess) {
      // Malformed ids only rule this device out. Any other error may hide a driver device, so it
      // leaves the scan incomplete.
      if (device.hardware_ids_error != kErrorInvalidData) incomplete = true;
      continue;
    }
    if (!NamesDco(device)) continue;
    if (device.node_status_error != kErrorSuccess) {
      incomplete = true;
      continue;
    }
    if (IsStarted(device)) started_seen = true;
    const std::optional<uint64_t> version = DeviceDriverVersion(device);
    if (!version || (remembered && *remembered != *version)) {
      versions_disagree = true;
    } else if (!remembered) {
      remembered = version;
    }
  }
  if (scanned == list.devices.size() && list.end_error != kErrorNoMoreItems) incomplete = true;

  DcoDriverStatus status;
  // The order is the rule: a pending restart outranks a started device, and so does an unreadable
  // marker. An incomplete scan matters only when no started device was seen.
  if (pending) {
    status.state = CheckResult::kFailed;
  } else if (read_error) {
    status.state = CheckResult::kUnknown;
  } else if (started_seen) {
    status.state = CheckResult::kPassed;
  } else if (incomplete) {
    status.state = CheckResult::kUnknown;
  } else {
    status.state = CheckResult::kFailed;
  }
  if (remembered && !versions_disagree) status.version_text = FormatDriverVersion(*remembered);
  return status;
}

}  // namespace kivovpn::network
