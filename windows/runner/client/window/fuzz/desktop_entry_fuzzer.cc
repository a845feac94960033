// Fuzzes the reader of autostart entries: it never fails, and an entry that launches the command
// holds the command's exact Exec line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "windows/runner/client/window/launch_at_startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kExec = "\"/opt/k/kivovpn_windows\" --minimized";
  const std::span<const uint8_t> entry(data, size);
  if (kivovpn::client::DesktopEntryLaunches(entry, kExec)) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find(kExec) == std::string_view::npos) std::abort();
  }
  return 0;
}
