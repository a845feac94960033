// The install folder the host tests run from: kivovpn-service, its offload driver package and the
// stand-in desktop client in a folder under Program Files of a private machine root, owned by root
// and writable by root only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::host::testing {

inline ::testing::AssertionResult StageInstallFolder(const platform::TempRoot& root,
                                                     const std::filesystem::path& folder,
                                                     const std::filesystem::path& service,
                                                     const std::filesystem::path& client) {
  namespace fs = std::filesystem;
  if (!root.MakeUserHome(0)) return ::testing::AssertionFailure() << "no home for root";
  fs::create_directories(folder);
  for (const fs::path& path : {root.paths().ProgramFiles(), folder}) {
    fs::permissions(path, fs::perms(0755));
  }
  const auto options = fs::copy_options::overwrite_existing;
  if (!fs::copy_file(KIVOVPN_SERVICE_BINARY, service, options) ||
      !fs::copy_file(KIVOVPN_BROKER_TEST_CLIENT, client, options)) {
    return ::testing::AssertionFailure() << "cannot copy the programs";
  }
  for (const fs::path& program : {service, client}) fs::permissions(program, fs::perms(0755));
  // The offload driver package the build put beside the service goes beside it here too.
  const fs::path package = fs::path(KIVOVPN_SERVICE_BINARY).parent_path() / "openvpn-dco";
  const fs::path installed = service.parent_path() / "openvpn-dco";
  std::error_code error;
  fs::copy(package, installed,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
  if (error) return ::testing::AssertionFailure() << "cannot copy the driver package";
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(installed)) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  fs::permissions(installed, fs::perms(0755));
  return ::testing::AssertionSuccess();
}

}  // namespace kivovpn::host::testing
