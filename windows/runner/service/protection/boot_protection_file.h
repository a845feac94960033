// The boot protection file in the machine state folder: written whole and moved into place
// atomically whenever the persistent set changes, removed with the protection, and read only when
// it and every folder above it pass the trust rule (owned by root, writable by root only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace kivovpn::protection {

inline constexpr std::string_view kBootProtectionFileName = "boot-protection";

class BootProtectionFile {
 public:
  // `folder` is the machine state folder.
  explicit BootProtectionFile(std::filesystem::path folder);

  // Makes the folder where missing (as the machine's folders are: root's, readable by all), then
  // writes the bytes to a new root-only file beside the boot protection file and moves it over
  // that file. On failure the old file is left as it was.
  uint32_t Write(std::span<const uint8_t> bytes) const;
  // Success also when there is no file or no folder.
  uint32_t Remove() const;
  // kErrorFileNotFound when there is no file (or no folder); kErrorAccessDenied when the file or
  // a folder above it is not trusted, or the file has a second name; kErrorInvalidData when it is
  // larger than `max_size`.
  uint32_t Read(size_t max_size, std::vector<uint8_t>& bytes) const;

  std::filesystem::path path() const { return folder_ / kBootProtectionFileName; }

 private:
  std::filesystem::path folder_;
};

}  // namespace kivovpn::protection
