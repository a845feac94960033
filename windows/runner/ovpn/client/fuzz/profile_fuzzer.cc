// Feeds arbitrary bytes to the profile reader: it must refuse or read them, never crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "windows/runner/ovpn/client/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  (void)kivovpn::ovpn::ParseProfile(std::span(data, size), error);
  return 0;
}
