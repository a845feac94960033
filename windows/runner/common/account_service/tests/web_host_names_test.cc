// The web hosts are read like the account service's host: a valid name in the product's trusted
// key replaces the built-in one, anything else leaves it.
#include "windows/runner/common/account_service/web_host_names.h"

#include <gtest/gtest.h>

#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::common {
namespace {

// The steps share one registry key and build on each other: a value set earlier stays in place
// until a later step overwrites it, so their order matters.
TEST(WebHostNames, BuiltInUnlessTheMachineNamesAValidOneEachOnItsOwn) {
  platform::TempRoot root;
  // Nothing has been written under the new root yet, so no product key can be opened and both
  // readers fall back.
  EXPECT_EQ(ReadWebAppHostName(root.paths()), kDefaultWebAppHostName);
  EXPECT_EQ(ReadWebSiteHostName(root.paths()), kDefaultWebSiteHostName);
  const auto hive = platform::RegistryHive::LocalMachine(root.paths());
  platform::RegistryKey key;
  ASSERT_EQ(hive.CreateKey(kProductKeyPath, platform::RegistryKeyOption::kNonVolatile, key),
            platform::kErrorSuccess);
  // Stores exactly the bytes of `text` and adds no terminator, so each call decides whether a NUL
  // is part of the data.
  const auto set = [&](std::string_view name, std::string_view text,
                       uint32_t type = platform::kRegSz) {
    ASSERT_EQ(
        key.SetValue(name, type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
        platform::kErrorSuccess);
  };
  set(kWebAppHostValueName, std::string_view("Portal.Lab.Test\0", 16));
  // The 16 stored bytes are 15 characters and a NUL; the reader cuts at the NUL and lowers the
  // case.
  EXPECT_EQ(ReadWebAppHostName(root.paths()), "portal.lab.test");
  EXPECT_EQ(ReadWebSiteHostName(root.paths()), kDefaultWebSiteHostName);
  EXPECT_EQ(wireguard::ReadApiHostName(root.paths()), wireguard::kDefaultApiHostName);
  set(kWebSiteHostValueName, "site.lab.test");
  // Stored without a NUL, so the whole value is the name.
  EXPECT_EQ(ReadWebSiteHostName(root.paths()), "site.lab.test");
  for (const std::string_view bad : {"portal lab", "portal.lab.test:443", "https://portal", ""}) {
    set(kWebAppHostValueName, bad);
    // The fallback is the built-in name, not the valid one read earlier.
    EXPECT_EQ(ReadWebAppHostName(root.paths()), kDefaultWebAppHostName) << bad;
  }
  set(kWebAppHostValueName, "portal.lab.test", platform::kRegBinary);
  // The text is a valid name, so the type alone causes the refusal.
  EXPECT_EQ(ReadWebAppHostName(root.paths()), kDefaultWebAppHostName);
}

}  // namespace
}  // namespace kivovpn::common
