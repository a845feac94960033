// A temporary folder only root can enter, for one test's keys, configurations and logs; removed
// with everything in it when the owner goes (also when the test fails).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivovpn::ovpn::testing {

class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Makes the folder (mode 0700) under the system's temporary folder; false with a reason.
  bool Create(std::string& error);
  const std::filesystem::path& path() const { return path_; }

  // Writes (replacing) a file of the folder with mode 0600, so keys are never readable by others;
  // false with a reason.
  bool WriteFile(std::string_view name, std::string_view text, std::string& error) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kivovpn::ovpn::testing
