// A private machine root for one test case: a fresh temporary folder, removed with everything in
// it when the test ends (also when it fails).
#pragma once

#include <cstdint>
#include <filesystem>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::platform {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const SystemPaths& paths() const { return paths_; }

  // Makes the home of a test user as the machine would have it: a folder made by (so owned by)
  // that user under a root every user may pass through. Needs root; false when it failed.
  bool MakeUserHome(uint32_t uid) const;

 private:
  std::filesystem::path path_;
  SystemPaths paths_;
};

}  // namespace kivovpn::platform
