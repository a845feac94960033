// Whether OpenVPN can be used when no service answers: the driver package's three files in the
// folder for the system's build, none of them a directory; and with the package beside the
// program, a TUN device the service could open, whether or not this user may.
#include "windows/runner/client/vpn/openvpn_availability.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/tun_support.h"

namespace kivovpn::client::vpn {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWindows11 = 22000;
constexpr uint32_t kWindows10 = 21999;

void WritePackage(const fs::path& module_directory, std::string_view flavour) {
  const fs::path folder = module_directory / "openvpn-dco" / flavour;
  fs::create_directories(folder);
  for (const char* name : {"ovpn-dco.inf", "ovpn-dco.cat", "ovpn-dco.sys"}) {
    std::ofstream(folder / name) << name;
  }
}

TEST(IsDcoPackagePresent, WantsTheThreeFilesOfTheSystemsPackage) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> stage;
    uint32_t build;
    bool present;
  };
  const std::vector<Case> cases = {
      {"no package", [](const fs::path&) {}, kWindows11, false},
      {"the windows 11 package", [](const fs::path& m) { WritePackage(m, "win11"); }, kWindows11,
       true},
      {"windows 11 with only the windows 10 package",
       [](const fs::path& m) { WritePackage(m, "win10"); }, kWindows11, false},
      {"windows 10 with its package", [](const fs::path& m) { WritePackage(m, "win10"); },
       kWindows10, true},
      {"the driver file is a directory",
       [](const fs::path& m) {
         WritePackage(m, "win11");
         fs::remove(m / "openvpn-dco/win11/ovpn-dco.sys");
         fs::create_directory(m / "openvpn-dco/win11/ovpn-dco.sys");
       },
       kWindows11, false},
      {"no catalog",
       [](const fs::path& m) {
         WritePackage(m, "win11");
         fs::remove(m / "openvpn-dco/win11/ovpn-dco.cat");
       },
       kWindows11, false},
  };
  for (const Case& c : cases) {
    const platform::TempRoot root;
    const fs::path module_directory = root.path() / "opt/KivoVPN";
    fs::create_directories(module_directory);
    c.stage(module_directory);
    EXPECT_EQ(IsDcoPackagePresent(module_directory, c.build), c.present) << c.what;
  }
  EXPECT_FALSE(IsDcoPackagePresent(fs::path(), kWindows11));
}

// The codes are those the kernel's answers to opening the control device map to.
TEST(ServiceCanOpenTun, CountsADeviceOnlyRootMayOpen) {
  const struct {
    const char* what;
    uint32_t result;
    bool service_can;
  } cases[] = {
      {"the device opens", platform::kErrorSuccess, true},
      {"its mode refuses this user", platform::Win32FromErrno(EACCES), true},
      {"no device node", platform::Win32FromErrno(ENOENT), false},
      {"no /dev/net", platform::kErrorPathNotFound, false},
      {"no TUN driver in the kernel", platform::Win32FromErrno(ENODEV), false},
      {"a node without its driver", platform::Win32FromErrno(ENXIO), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceCanOpenTun(c.result), c.service_can) << c.what;
}

TEST(IsOpenVpnAvailable, WantsThePackageBesideTheProgramAndTheTunDevice) {
  if (!ServiceCanOpenTun(platform::CheckTunSupport())) {
    return platform::MissingPrerequisite("/dev/net/tun is missing or has no driver");
  }
  const platform::TempRoot root;
  const fs::path module_directory = root.path() / "opt/KivoVPN";
  WritePackage(module_directory, "win10");
  EXPECT_FALSE(IsOpenVpnAvailable(module_directory));
  WritePackage(module_directory, "win11");
  EXPECT_TRUE(IsOpenVpnAvailable(module_directory));
}

}  // namespace
}  // namespace kivovpn::client::vpn
