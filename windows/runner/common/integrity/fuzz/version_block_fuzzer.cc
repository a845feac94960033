// Fuzzes the version block reader over untrusted section bytes with the writer as its check:
// a block the reader takes is written back byte for byte from what it read, and fields taken
// from the input (a product name the reader allows) survive being written and read again.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "windows/runner/platform/security/executable_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::span<const uint8_t> bytes(data, size);
  if (const auto block = DecodeVersionBlock(bytes)) {
    const auto written =
        EncodeVersionBlock(block->product_name, block->file_version, block->file_type);
    if (!std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) std::abort();
  }
  // Fields from the input: four version parts, the file type, then the name.
  if (size < 12) return 0;
  std::array<uint16_t, 4> version{};
  for (size_t i = 0; i < 4; ++i)
    version[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
  const uint32_t file_type = static_cast<uint32_t>(data[8] | data[9] << 8 | data[10] << 16) |
                             static_cast<uint32_t>(data[11]) << 24;
  const std::string_view name(reinterpret_cast<const char*>(data + 12), size - 12);
  // The writer is given only names a program can carry: 1 to 64 bytes without NUL.
  if (name.empty() || name.size() > kVersionProductNameCapacity ||
      name.find('\0') != std::string_view::npos) {
    return 0;
  }
  const auto written = EncodeVersionBlock(name, version, file_type);
  const auto read = DecodeVersionBlock(written);
  if (!read || read->product_name != name || read->file_version != version ||
      read->file_type != file_type) {
    std::abort();
  }
  return 0;
}
