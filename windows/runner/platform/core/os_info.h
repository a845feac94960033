// What the machine's operating system says about itself: its name and version, the kernel's build
// and the native machine, what RtlGetVersion and GetNativeSystemInfo tell on Windows. An interface
// so that callers that describe the machine can be tested with any system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::platform {

struct OsDescription {
  std::string name;     // the distribution's NAME ("Debian GNU/Linux"); empty when unknown
  std::string version;  // its VERSION_ID ("12"); empty when unknown
  std::string build;    // the kernel release ("6.1.0-18-amd64")
  std::string machine;  // the native machine ("x86_64")
};

class OsInfo {
 public:
  virtual ~OsInfo() = default;
  // False when the kernel cannot be asked; a missing or unreadable os-release only leaves the name
  // and version empty.
  virtual bool Read(OsDescription& description) const = 0;
};

// The running machine's: the kernel by uname, the distribution from <root>/etc/os-release (else
// <root>/usr/lib/os-release).
class MachineOsInfo final : public OsInfo {
 public:
  explicit MachineOsInfo(const SystemPaths& paths) : root_(paths.Root()) {}
  bool Read(OsDescription& description) const override;

 private:
  std::filesystem::path root_;
};

struct OsRelease {
  std::string name;
  std::string version_id;
};

// NAME and VERSION_ID of an os-release text: KEY=value lines, values bare or in single or double
// quotes (backslash escapes in double quotes); the last setting counts. A value that is malformed,
// longer than kMaxOsReleaseValue bytes or holds a control character is ignored.
inline constexpr size_t kMaxOsReleaseValue = 128;
OsRelease ParseOsRelease(std::span<const uint8_t> text);

}  // namespace kivovpn::platform
