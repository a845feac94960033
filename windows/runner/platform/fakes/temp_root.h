// A private machine root for one test case: a fresh temporary folder, removed with everything in
// it when the test ends (also when it fails).
#pragma once

#include <filesystem>

#include "windows/runner/platform/system_paths.h"

namespace kivovpn::platform {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const SystemPaths& paths() const { return paths_; }

 private:
  std::filesystem::path path_;
  SystemPaths paths_;
};

}  // namespace kivovpn::platform
