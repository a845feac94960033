// The portable manifest parser on any text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/common/portable_package/portable_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivovpn::portable::PortableManifest manifest;
  kivovpn::portable::ParsePortableManifest(std::span(data, size), manifest);
  return 0;
}
