// Fuzzes the os-release reader: whatever it keeps is short and free of control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/platform/core/os_info.h"

namespace {

void CheckValue(const std::string& value) {
  if (value.size() > kivovpn::platform::kMaxOsReleaseValue) std::abort();
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto release = kivovpn::platform::ParseOsRelease(std::span<const uint8_t>(data, size));
  CheckValue(release.name);
  CheckValue(release.version_id);
  return 0;
}
