// Fuzzes the parsing of POSIX ACL attributes, which the trust checks read from files anyone may
// have made: every list accepted is serialized back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/platform/files/posix_acl_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const auto entries = ParsePosixAcl(std::span<const uint8_t>(data, size));
  if (!entries) return 0;
  const auto again = SerializePosixAcl(*entries);
  if (!std::equal(again.begin(), again.end(), data, data + size)) std::abort();
  return 0;
}
