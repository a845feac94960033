// Whether OpenVPN can be used: the driver package's three files in the folder for the system's
// build, none of them a directory; and with the package beside the program, the TUN device.
#include "windows/runner/client/vpn/openvpn_availability.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

TEST(IsOpenVpnAvailable, WantsThePackageBesideTheProgramAndTheTunDevice) {
  if (platform::CheckTunSupport() != platform::kErrorSuccess) {
    return platform::MissingPrerequisite("/dev/net/tun does not open");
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
