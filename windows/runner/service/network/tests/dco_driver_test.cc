/*
 * Runs the driver logic against a fake device table and a temporary root that holds package files
 * and registry. A test writes a package, sets the devices and errors of the fake, calls the driver
 * and compares its answer with the number of installation calls. Two kinds of state outlive a
 * call: the restart marker in the registry, shared by every driver object on the same root, and
 * what one object remembers itself. A new object therefore plays another process, and deleting the
 * marker plays a restart of the machine.
 */
#include "windows/runner/service/network/dco_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/testing/fake_dco_device_layer.h"

namespace kivovpn::network {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;
using testing::FakeDcoDeviceLayer;

constexpr uint32_t kStarted = kDeviceNodeStarted;

// By default a started device of the driver. The matching hardware id comes second, so the logic
// has to look past the first one; an absent version stands for one that could not be read.
NetworkDevice Device(std::optional<std::string> version, uint32_t status = kStarted,
                     uint32_t problem = 0, std::string id = "ovpn-dco") {
  NetworkDevice device;
  device.hardware_ids = {"{other}\\id", std::move(id)};
  device.node_status = status;
  device.problem_number = problem;
  device.driver_version = std::move(version);
  return device;
}

// Started and with a readable version, so only its hardware id tells the logic to pass it over.
NetworkDevice OtherAdapter() {
  NetworkDevice device = Device("10.1.0.0");
  device.hardware_ids = {"PCI\\VEN_8086&DEV_15F3"};
  return device;
}

// The installation calls the logic made: staging the package, updating devices, creating one.
struct Calls {
  // The order counts, as expectations are written by position: {1, 1, 0} is one install, one
  // update and no device created.
  int installs, updates, creates;
  bool operator==(const Calls&) const = default;
};

// Lets the test framework print the counts with their names when a comparison fails.
void PrintTo(const Calls& calls, std::ostream* out) {
  *out << calls.installs << " installs, " << calls.updates << " updates, " << calls.creates
       << " creates";
}

class DcoDriverTest : public ::testing::Test {
 protected:
  // Nothing exists here until WritePackage runs, which the cases without a package rely on.
  fs::path ModuleDirectory() const { return root_.path() / "opt/kivovpn"; }

  // The package beside the executable, with the three files the installer wants.
  void WritePackage(const std::string& version, std::string_view flavour = "win11") {
    // Existing folders and files are no obstacle, so a test can call this again to change the
    // version or to put a deleted file back. Each stream is closed at the end of its statement, so
    // the files are complete when the driver reads them.
    const fs::path folder = ModuleDirectory() / "openvpn-dco" / flavour;
    fs::create_directories(folder);
    std::ofstream(folder / kDcoInfName) << "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\n"
                                        << "DriverVer=04/12/2024," << version << "\r\n";
    std::ofstream(folder / kDcoCatalogName) << "catalog";
    std::ofstream(folder / kDcoDriverFileName) << "driver";
  }

  Calls CallsMade() const { return {layer_.installs, layer_.updates, layer_.creates}; }

  // The driver works on layer_ itself, not on a copy, so a test can change devices and errors
  // after making the driver and read the counts afterwards.
  DcoDriver MakeDriver() { return DcoDriver(root_.paths(), ModuleDirectory(), layer_); }

  // Looks at the folder that holds the key, so the check does not lean on the driver's own answer.
  bool MarkerExists() const {
    return fs::is_directory(root_.paths().VolatileRegistry() /
                            "SOFTWARE/KivoVPN/PendingDcoRestart");
  }

  platform::TempRoot root_;
  FakeDcoDeviceLayer layer_;
};

TEST(DcoPackageFolder, ChoosesTheWindows11PackageFromBuild22000) {
  // 22000 and 21999 are the two sides of the boundary.
  EXPECT_EQ(DcoPackageFolder("/opt/k", 22000), fs::path("/opt/k/openvpn-dco/win11"));
  EXPECT_EQ(DcoPackageFolder("/opt/k", 26100), fs::path("/opt/k/openvpn-dco/win11"));
  EXPECT_EQ(DcoPackageFolder("/opt/k", 21999), fs::path("/opt/k/openvpn-dco/win10"));
}

TEST_F(DcoDriverTest, InstallsOrUpdatesOnlyWhenThePackageIsNewer) {
  struct Case {
    const char* what;
    std::string package;
    std::vector<NetworkDevice> devices;
    bool ensured;
    Calls calls;
    // This is how an enumeration ends normally; another error means that devices may have been
    // missed.
    uint32_t end_error = platform::kErrorNoMoreItems;
  };
  constexpr Calls kNone{0, 0, 0};
  constexpr Calls kUpdated{1, 1, 0};  // staged, then put on the device there
  constexpr Calls kCreated{1, 1, 1};  // staged, a root device made and given the driver
  // The first device has the problem flag and a number, the second a number without the flag;
  // either is enough to count as not started.
  const NetworkDevice with_problem = Device("2.5.3.0", kStarted | kDeviceNodeHasProblem, 10);
  const NetworkDevice with_problem_number = Device("2.5.3.0", kStarted, 28);
  const NetworkDevice upper_case_id = Device("2.5.3.0", kStarted, 0, "ROOT\\OVPN-DCO");
  const std::vector<Case> cases = {
      {"no device", "2.6.0.0", {}, true, kCreated},
      {"only other adapters", "2.6.0.0", {OtherAdapter()}, true, kCreated},
      {"older device", "2.6.0.0", {Device("2.5.3.0")}, true, kUpdated},
      {"newer device, same first part", "2.5.2.0", {Device("2.5.3.0")}, true, kNone},
      {"equal device", "2.5.3.0", {Device("2.5.3.0")}, true, kNone},
      {"id in another case", "2.5.3.0", {upper_case_id}, true, kNone},
      {"newer first part: refused", "2.6.0.0", {Device("3.0.0.0")}, false, kNone},
      {"unreadable version: refused", "2.6.0.0", {Device(std::nullopt)}, false, kNone},
      {"a problem flag is not started", "2.5.3.0", {with_problem}, true, kUpdated},
      {"a problem number is not started", "2.5.3.0", {with_problem_number}, true, kUpdated},
      {"stopped device", "2.5.3.0", {Device("2.5.3.0", 0)}, true, kUpdated},
      {"one of two older", "2.6.0.0", {Device("2.6.0.0"), Device("2.5.0.0")}, true, kUpdated},
      {"broken enumeration: refused",
       "2.5.3.0",
       {Device("2.5.3.0")},
       false,
       kNone,
       platform::kErrorGenFailure},
      {"no readable package version", "2.5.3", {Device("2.5.3.0")}, false, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WritePackage(c.package);
    // Clears the counts, devices and errors of the previous case; the driver is made anew below,
    // so nothing it remembers carries over either.
    layer_ = FakeDcoDeviceLayer();
    layer_.list.devices = c.devices;
    layer_.list.end_error = c.end_error;
    DcoDriver driver = MakeDriver();
    EXPECT_EQ(driver.EnsureDcoDriver(), c.ensured);
    EXPECT_EQ(CallsMade(), c.calls);
    EXPECT_FALSE(driver.IsDcoRestartPending());
  }
}

TEST_F(DcoDriverTest, RefusesWithoutACompletePackage) {
  // One object serves the whole test, which also shows that a refusal for want of a package is not
  // remembered: the same object succeeds once the win10 package is there.
  DcoDriver driver = MakeDriver();
  EXPECT_FALSE(driver.EnsureDcoDriver());  // no package at all
  WritePackage("2.6.0.0");
  fs::remove(ModuleDirectory() / "openvpn-dco/win11" / kDcoCatalogName);
  EXPECT_FALSE(driver.EnsureDcoDriver());
  fs::create_directory(ModuleDirectory() / "openvpn-dco/win11" / kDcoCatalogName);
  EXPECT_FALSE(driver.EnsureDcoDriver());  // a folder is not the file
  EXPECT_EQ(CallsMade(), (Calls{0, 0, 0}));

  // On a build before Windows 11 only the win10 package counts.
  layer_.windows_build = 21999;
  // The win11 folder still has a folder in place of its catalog, so the success below can only
  // come from this package.
  WritePackage("2.6.0.0", "win10");
  EXPECT_TRUE(driver.EnsureDcoDriver());
  // An empty module directory leaves no place to look for a package, so the call is refused
  // although a started device is now present.
  DcoDriver without_folder(root_.paths(), fs::path(), layer_);
  EXPECT_FALSE(without_folder.EnsureDcoDriver());
}

TEST_F(DcoDriverTest, ADriverThatGetsNoDeviceGoingRemovesTheNewDevice) {
  WritePackage("2.6.0.0");
  // Creating the device works and the update after it fails, so the device just made has to be
  // removed again and the table ends empty as it began.
  layer_.update_error = platform::kErrorGenFailure;
  DcoDriver driver = MakeDriver();
  EXPECT_FALSE(driver.EnsureDcoDriver());
  EXPECT_EQ(layer_.creates, 1);
  EXPECT_EQ(layer_.removes, 1);
  EXPECT_TRUE(layer_.list.devices.empty());
  // Now creation itself fails. The count of 2 shows that the earlier failure did not keep the
  // second attempt from getting this far.
  layer_.create_error = platform::kErrorAccessDenied;
  EXPECT_FALSE(driver.EnsureDcoDriver());  // the next connect tries again
  EXPECT_EQ(layer_.creates, 2);
}

TEST_F(DcoDriverTest, ARestartRequestRefusesEveryAttemptUntilTheMachineRestarts) {
  enum class Asks { kInstall, kUpdate, kUpdateOfNewDevice };
  // A restart can be asked for when the package is staged, when a present device is updated or
  // when a device just made is updated. The last two differ only in whether the table holds an
  // older device at the start.
  for (const Asks asks : {Asks::kInstall, Asks::kUpdate, Asks::kUpdateOfNewDevice}) {
    SCOPED_TRACE(static_cast<int>(asks));
    // The passes share one registry, and a marker left in it would refuse the first call before it
    // reached the device layer.
    platform::RegistryHive::LocalMachine(root_.paths())
        .DeleteKey(common::kPendingDcoRestartKeyPath);
    WritePackage("2.6.0.0");
    layer_ = FakeDcoDeviceLayer();
    if (asks == Asks::kInstall) layer_.install_restart = RestartRequest::kRequired;
    if (asks != Asks::kInstall) layer_.update_restart = RestartRequest::kRequired;
    if (asks == Asks::kUpdate) layer_.list.devices = {Device("2.5.0.0")};

    DcoDriver driver = MakeDriver();
    EXPECT_FALSE(driver.EnsureDcoDriver());
    EXPECT_TRUE(MarkerExists());
    EXPECT_TRUE(driver.IsDcoRestartPending());
    EXPECT_EQ(driver.QueryDcoDriverStatus().state, CheckResult::kFailed);
    // How many calls the first attempt makes depends on the step that asked for the restart, so
    // the counts are noted here and later refusals must add nothing to them.
    const Calls calls = CallsMade();
    EXPECT_FALSE(driver.EnsureDcoDriver());
    EXPECT_FALSE(driver.InstallDcoDriver());
    EXPECT_EQ(CallsMade(), calls);

    // Another process of the same machine run sees the marker.
    layer_.install_restart = layer_.update_restart = RestartRequest::kNone;
    DcoDriver next_process = MakeDriver();
    EXPECT_FALSE(next_process.EnsureDcoDriver());
    EXPECT_EQ(CallsMade(), calls);

    // The marker is volatile: after a restart it is gone and installing goes on; a process that
    // saw the request itself keeps refusing.
    ASSERT_EQ(platform::RegistryHive::LocalMachine(root_.paths())
                  .DeleteKey(common::kPendingDcoRestartKeyPath),
              kErrorSuccess);
    EXPECT_TRUE(driver.IsDcoRestartPending());
    EXPECT_FALSE(driver.EnsureDcoDriver());
    // The fake no longer asks for restarts, so this object finds neither a marker nor a new
    // request in its way.
    DcoDriver after_restart = MakeDriver();
    EXPECT_FALSE(after_restart.IsDcoRestartPending());
    EXPECT_TRUE(after_restart.EnsureDcoDriver());
  }
}

TEST_F(DcoDriverTest, AMarkerThatCannotBeCheckedCountsAsPending) {
  WritePackage("2.5.3.0");
  // The device is started and at the package's version, so without the unclear marker the driver
  // would be ensured and its status would be passed.
  layer_.list.devices = {Device("2.5.3.0")};
  // A symbolic link where the marker would be is never followed.
  const fs::path product = root_.paths().VolatileRegistry() / "SOFTWARE/KivoVPN";
  fs::create_directories(product);
  fs::create_directory_symlink(root_.path(), product / "PendingDcoRestart");
  DcoDriver driver = MakeDriver();
  EXPECT_TRUE(driver.IsDcoRestartPending());
  EXPECT_FALSE(driver.EnsureDcoDriver());
  // A restart request that was seen gives failed; here it cannot be established whether one is
  // pending, so the state is unknown.
  EXPECT_EQ(driver.QueryDcoDriverStatus().state, CheckResult::kUnknown);
}

TEST_F(DcoDriverTest, AnInstallationInThisProcessIsNotRepeated) {
  WritePackage("2.6.0.0");
  DcoDriver driver = MakeDriver();
  ASSERT_TRUE(driver.EnsureDcoDriver());
  ASSERT_EQ(layer_.creates, 1);
  // Without the cache the installer would refuse the now incomplete package.
  fs::remove(ModuleDirectory() / "openvpn-dco/win11" / kDcoDriverFileName);
  EXPECT_TRUE(driver.EnsureDcoDriver());
  EXPECT_EQ(CallsMade(), (Calls{1, 1, 1}));
  // This object remembers no installation, so it checks the package and refuses the incomplete
  // one, even though the device is started and up to date.
  DcoDriver other_process = MakeDriver();
  EXPECT_FALSE(other_process.EnsureDcoDriver());

  // A cached installation whose device went away is done again.
  WritePackage("2.6.0.0");
  // What the object remembers is not enough by itself: the device has to be there still.
  // Installing again needs all three files, hence the package written anew just above.
  layer_.list.devices.clear();
  EXPECT_TRUE(driver.EnsureDcoDriver());
  EXPECT_EQ(layer_.creates, 2);
}

TEST_F(DcoDriverTest, StatusReportsStateAndOneCommonVersion) {
  struct Case {
    const char* what;
    std::vector<NetworkDevice> devices;
    CheckResult state;
    // Empty unless all the driver's devices found share one readable version.
    std::string version_text;
    uint32_t end_error = platform::kErrorNoMoreItems;
  };
  NetworkDevice unreadable_ids = Device("2.5.3.0");
  // Ids that could not be read may belong to the driver's device, so the state is unknown; ids of
  // the wrong type rule the device out, and the state is failed as if it were absent.
  unreadable_ids.hardware_ids_error = platform::kErrorGenFailure;
  NetworkDevice wrong_id_type = unreadable_ids;
  wrong_id_type.hardware_ids_error = platform::kErrorInvalidData;
  NetworkDevice no_node_status = Device("2.5.3.0");
  no_node_status.node_status_error = platform::kErrorGenFailure;
  const NetworkDevice started = Device("2.5.3.0");
  const NetworkDevice stopped = Device("2.5.3.0", 0);
  const NetworkDevice newer = Device("2.6.0.0");
  const NetworkDevice unversioned = Device(std::nullopt);
  const NetworkDevice failed_start = Device("2.5.3.0", kStarted, 10);
  // The two sides of the scan limit. After 4095 other adapters the list is known to hold no driver
  // device, which is failed; with 4096 the scan stops short of an answer, which is unknown.
  const std::vector<NetworkDevice> many(4096, OtherAdapter());
  const std::vector<NetworkDevice> all_scanned(4095, OtherAdapter());
  constexpr uint32_t kBroken = platform::kErrorGenFailure;
  using enum CheckResult;
  const std::vector<Case> cases = {
      {"one started device", {OtherAdapter(), started}, kPassed, "2.5.3.0"},
      {"two devices, one version", {started, stopped}, kPassed, "2.5.3.0"},
      {"mixed versions", {started, newer}, kPassed, ""},
      {"one version unreadable", {started, unversioned}, kPassed, ""},
      {"no driver device", {OtherAdapter()}, kFailed, ""},
      {"only a device with a problem", {failed_start}, kFailed, "2.5.3.0"},
      {"ids unreadable", {unreadable_ids}, kUnknown, ""},
      {"ids of the wrong type are no device", {wrong_id_type}, kFailed, ""},
      {"node status unreadable", {no_node_status}, kUnknown, ""},
      {"broken enumeration", {stopped}, kUnknown, "2.5.3.0", kBroken},
      {"broken enumeration after a started device", {started}, kPassed, "2.5.3.0", kBroken},
      {"4096 devices are more than are scanned", many, kUnknown, ""},
      {"4095 devices are scanned", all_scanned, kFailed, ""},
  };
  // One object answers for all the cases, so each status has to come from the current table and
  // not from an earlier answer.
  DcoDriver driver = MakeDriver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    layer_.list.devices = c.devices;
    layer_.list.end_error = c.end_error;
    const DcoDriverStatus status = driver.QueryDcoDriverStatus();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.version_text, c.version_text);
  }
  // The table still holds the 4095 adapters of the last case, which gave failed; a list that
  // cannot be had at all gives unknown.
  layer_.list_error = platform::kErrorAccessDenied;
  const DcoDriverStatus no_list = driver.QueryDcoDriverStatus();
  EXPECT_EQ(no_list.state, CheckResult::kUnknown);
  EXPECT_EQ(no_list.version_text, "");
}

// What isAvailable answers: the package's three files and a started driver device, of any
// version (a connect brings an older one up to date), with nothing installed for the asking.
TEST_F(DcoDriverTest, AvailableWithThePackageAndAStartedDevice) {
  struct Case {
    const char* what;
    bool package;
    std::vector<NetworkDevice> devices;
    bool available;
    uint32_t end_error = platform::kErrorNoMoreItems;
  };
  // The last case is stricter than the status query: a started device seen before the enumeration
  // broke passes there, but here the enumeration must also have ended normally.
  const std::vector<Case> cases = {
      {"package and a started device", true, {OtherAdapter(), Device("2.6.0.0")}, true},
      {"an older device still serves", true, {Device("2.1.0.0")}, true},
      {"no package", false, {Device("2.6.0.0")}, false},
      {"no device", true, {}, false},
      {"only other adapters", true, {OtherAdapter()}, false},
      {"a device that failed to start", true, {Device("2.6.0.0", kStarted, 10)}, false},
      {"a stopped device", true, {Device("2.6.0.0", 0)}, false},
      {"broken enumeration", true, {Device("2.6.0.0")}, false, platform::kErrorGenFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the previous case's package, so that a case without one finds no files.
    fs::remove_all(ModuleDirectory());
    if (c.package) WritePackage("2.6.0.0");
    layer_ = FakeDcoDeviceLayer();
    layer_.list.devices = c.devices;
    layer_.list.end_error = c.end_error;
    EXPECT_EQ(MakeDriver().IsDcoDriverAvailable(), c.available);
    EXPECT_EQ(CallsMade(), (Calls{0, 0, 0}));
  }
  // Each of these takes one thing from a machine where OpenVPN is available.
  layer_ = FakeDcoDeviceLayer();
  layer_.list.devices = {Device("2.6.0.0")};
  WritePackage("2.6.0.0");
  ASSERT_TRUE(MakeDriver().IsDcoDriverAvailable());
  fs::remove(ModuleDirectory() / "openvpn-dco/win11" / kDcoDriverFileName);
  EXPECT_FALSE(MakeDriver().IsDcoDriverAvailable());
  // Puts the driver file back, so that the failing device list alone causes the next refusal.
  WritePackage("2.6.0.0");
  layer_.list_error = platform::kErrorAccessDenied;
  EXPECT_FALSE(MakeDriver().IsDcoDriverAvailable());
  // Files and list are in order again, and only the empty module directory stands in the way.
  layer_.list_error = platform::kErrorSuccess;
  EXPECT_FALSE(DcoDriver(root_.paths(), fs::path(), layer_).IsDcoDriverAvailable());
}

}  // namespace
}  // namespace kivovpn::network
