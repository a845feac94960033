// Fuzzes the program launcher's request reader over the bytes it receives, and checks that every
// request it accepts is written again, byte for byte, from what it read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/platform/ipc/program_launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::span<const uint8_t> bytes(data, size);
  const auto argv = ParseLaunchRequest(bytes);
  if (!argv) return 0;
  const std::vector<uint8_t> again = EncodeLaunchRequest(*argv);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
