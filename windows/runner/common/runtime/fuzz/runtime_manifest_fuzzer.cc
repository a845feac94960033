// Feeds arbitrary bytes to the manifest parser; an accepted manifest must also pass validation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/common/runtime/runtime_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivovpn::runtime::RuntimeManifest manifest;
  uint32_t code = 0;
  if (kivovpn::runtime::ParseRuntimeManifest(std::span(data, size), &manifest, &code)) {
    if (code != 0 || !kivovpn::runtime::ValidateRuntimeManifest(manifest)) std::abort();
  }
  return 0;
}
