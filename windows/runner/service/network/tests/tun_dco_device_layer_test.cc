/*
 * Runs the device layer and the driver logic on top of it against a temporary root, so the package
 * files a test puts in the module directory decide what the driver accepts. Both tests need
 * working TUN support and stop early without it. The first keeps one layer and one driver while
 * the package goes from absent to complete; the second builds everything anew for each set of
 * files.
 */
#include "windows/runner/service/network/tun_dco_device_layer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/tun_support.h"
#include "windows/runner/service/network/dco_driver.h"

namespace kivovpn::network {
namespace {

namespace fs = std::filesystem;

// On this machine the kernel's TUN support is the started driver device at the package's version,
// and making sure of the driver installs nothing.
TEST(TunDcoDeviceLayer, ShowsTheKernelsTunSupportAsTheStartedDriver) {
  if (platform::CheckTunSupport() != platform::kErrorSuccess) {
    return platform::MissingPrerequisite("/dev/net/tun does not open");
  }
  platform::TempRoot root;
  const fs::path module_directory = root.path() / "opt/kivovpn";
  TunDcoDeviceLayer layer(module_directory);
  DcoDriver driver(root.paths(), module_directory, layer);

  // Without a package the device has no version and the driver is not ensured.
  NetworkDeviceList list;
  ASSERT_EQ(layer.ListNetworkDevices(list), platform::kErrorSuccess);
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].hardware_ids, std::vector<std::string>{"ovpn-dco"});
  EXPECT_EQ(list.devices[0].node_status, kDeviceNodeStarted);
  EXPECT_EQ(list.devices[0].driver_version, std::nullopt);
  EXPECT_FALSE(driver.EnsureDcoDriver());
  // The running device is enough for a passed status, even though ensuring the driver has just
  // returned false for want of a package.
  EXPECT_EQ(driver.QueryDcoDriverStatus().state, CheckResult::kPassed);

  const fs::path package = module_directory / "openvpn-dco/win11";
  fs::create_directories(package);
  std::ofstream(package / kDcoInfName) << "[Version]\nDriverVer=04/12/2024,2.5.3.0\n";
  std::ofstream(package / kDcoCatalogName) << "catalog";
  std::ofstream(package / kDcoDriverFileName) << "driver";
  ASSERT_EQ(layer.ListNetworkDevices(list), platform::kErrorSuccess);
  // The list still held the device from the first call, so a size of one also shows that a new
  // listing replaces the old entries instead of adding to them.
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].driver_version, "2.5.3.0");
  EXPECT_TRUE(driver.EnsureDcoDriver());
  EXPECT_TRUE(driver.EnsureDcoDriver());
  EXPECT_FALSE(driver.IsDcoRestartPending());
  const DcoDriverStatus status = driver.QueryDcoDriverStatus();
  EXPECT_EQ(status.state, CheckResult::kPassed);
  EXPECT_EQ(status.version_text, "2.5.3.0");

  // Nothing can be created here.
  std::unique_ptr<RootDevice> device;
  EXPECT_EQ(layer.CreateRootDevice(package / kDcoInfName, kDcoHardwareId, device),
            platform::kErrorNotSupported);
  EXPECT_EQ(device, nullptr);
}

// The package the build puts beside the service is one the driver logic accepts, and only whole.
TEST(TunDcoDeviceLayer, AcceptsTheShippedPackageOnlyWithAllItsFiles) {
  if (platform::CheckTunSupport() != platform::kErrorSuccess) {
    return platform::MissingPrerequisite("/dev/net/tun does not open");
  }
  // The first round leaves the package whole and must succeed; each later round takes away a
  // single file, and that alone must make ensuring the driver fail.
  for (const std::string_view missing :
       {std::string_view(), kDcoInfName, kDcoCatalogName, kDcoDriverFileName}) {
    platform::TempRoot root;
    const fs::path module_directory = root.path() / "opt/kivovpn";
    const fs::path package = module_directory / "openvpn-dco/win11";
    fs::create_directories(package);
    // The target directory is made first because the copy creates no missing parent directories.
    // Working on a copy keeps the removal below away from the package itself.
    fs::copy(KIVOVPN_DCO_PACKAGE_DIR, package, fs::copy_options::recursive);
    if (!missing.empty()) fs::remove(package / missing);
    TunDcoDeviceLayer layer(module_directory);
    DcoDriver driver(root.paths(), module_directory, layer);
    EXPECT_EQ(driver.EnsureDcoDriver(), missing.empty()) << missing;
    if (missing.empty()) {
      EXPECT_EQ(driver.QueryDcoDriverStatus().version_text, "2.6.0.0");
    }
  }
}

}  // namespace
}  // namespace kivovpn::network
