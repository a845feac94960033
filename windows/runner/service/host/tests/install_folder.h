// The install folder the host tests run from: kivovpn-service and the stand-in desktop client in a
// folder under Program Files of a private machine root, owned by root and writable by root only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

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
  return ::testing::AssertionSuccess();
}

}  // namespace kivovpn::host::testing
