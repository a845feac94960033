// Fuzzes the ELF section reader over untrusted image bytes: header and section table checks,
// section lookup by name, the version block and resources.
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/platform/security/executable_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::span<const uint8_t> bytes(data, size);
  DecodeVersionBlock(bytes);
  const SpanByteSource source(bytes);
  const auto image = ExecutableImage::Read(source);
  if (!image) return 0;
  image->IsX64();
  image->ReadVersionBlock();
  image->LoadResource(300, 65536);
  image->ReadSection(".shstrtab", 4096);
  return 0;
}
