/*
 * Describes the running system by joining what the kernel reports through uname with the name and
 * version in an os-release file. Only a failing uname makes Read fail; without a readable
 * os-release file the name and version keep their defaults.
 */
#include <sys/utsname.h>

#include <fstream>
#include <vector>

#include "windows/runner/platform/core/os_info.h"

namespace kivovpn::platform {
namespace {

// An os-release file is a few hundred bytes; anything far larger is not one.
constexpr std::streamsize kMaxOsReleaseFile = 64 * 1024;

bool ReadSmallFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Asking for one byte over the limit exposes a larger file: 65536 bytes pass, 65537 are refused.
  bytes.resize(static_cast<size_t>(kMaxOsReleaseFile) + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), kMaxOsReleaseFile + 1);
  const std::streamsize got = file.gcount();
  if (got > kMaxOsReleaseFile) return false;
  bytes.resize(static_cast<size_t>(got));
  return true;
}

}  // namespace

bool MachineOsInfo::Read(OsDescription& description) const {
  utsname system{};
  if (::uname(&system) != 0) return false;
  // Reset only after uname succeeded, so a failure leaves the caller's description as it was.
  description = OsDescription{};
  description.build = system.release;
  description.machine = system.machine;
  std::vector<uint8_t> text;
  if (ReadSmallFile(root_ / "etc/os-release", text) ||
      ReadSmallFile(root_ / "usr/lib/os-release", text)) {
    OsRelease release = ParseOsRelease(text);
    description.name = std::move(release.name);
    description.version = std::move(release.version_id);
  }
  return true;
}

}  // namespace kivovpn::platform
