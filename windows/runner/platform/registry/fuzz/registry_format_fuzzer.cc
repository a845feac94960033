// Fuzzes the registry store's reading of what a key's owner can put in its folder: entry names
// (only the canonical escaping maps to a name, and back to the same file name) and value files
// (type tag and data, written back to the same bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry_format_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto name = UnescapeRegistryName(text)) {
    if (EscapeRegistryName(*name) != text) std::abort();
  }
  // Any name is stored under a file name that reads back as that name and never leaves its folder.
  const std::string stored = EscapeRegistryName(text);
  const auto back = UnescapeRegistryName(stored);
  if (!back || *back != text || stored.find('/') != std::string::npos ||
      stored.find('\0') != std::string::npos || (!stored.empty() && stored[0] == '.')) {
    std::abort();
  }
  RegistryValue value;
  if (DecodeRegistryValueFile(std::span<const uint8_t>(data, size), value) == kErrorSuccess) {
    const auto again = EncodeRegistryValueFile(value.type, value.data);
    if (!std::equal(again.begin(), again.end(), data, data + size)) std::abort();
  }
  return 0;
}
