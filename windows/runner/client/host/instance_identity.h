// Who counts as another instance of this client: the same program file, or a program of the
// client's name carrying the product name and signed by the same signer as this one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::client {

// The file name part is exactly the client's program name.
bool IsClientImageName(const std::filesystem::path& path);

class InstanceIdentity {
 public:
  // The running program's path and, when its file is the client's, carries the product name and
  // its signature verifies against the machine's anchors, its signer.
  static InstanceIdentity OfThisProgram(const platform::SystemPaths& paths);
  // The identity of the program at `own_path` as OfThisProgram would read it.
  static InstanceIdentity OfProgram(const std::filesystem::path& own_path,
                                    const platform::SystemPaths& paths);

  // True for the own path, or for a program of the client's name with the product name whose
  // signature verifies and names the own signer. False when either path is empty.
  bool Matches(const std::filesystem::path& path) const;

  const std::filesystem::path& own_path() const { return own_path_; }
  const std::vector<uint8_t>& signer() const { return signer_; }

 private:
  InstanceIdentity(std::filesystem::path own_path, std::vector<uint8_t> signer,
                   platform::SystemPaths paths)
      : own_path_(std::move(own_path)), signer_(std::move(signer)), paths_(std::move(paths)) {}

  std::filesystem::path own_path_;
  std::vector<uint8_t> signer_;  // empty when not known
  platform::SystemPaths paths_;
};

}  // namespace kivovpn::client
