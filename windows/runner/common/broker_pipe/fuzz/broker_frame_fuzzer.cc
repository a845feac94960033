// Arbitrary bytes as what a pipe client sends: frames are read until one fails, and every frame
// that is read must write back to exactly the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/common/broker_pipe/fuzz/memory_pipe_end.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/win32_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bp = kivovpn::broker_pipe;
  using kivovpn::platform::kErrorSuccess;
  const std::span<const uint8_t> input(data, size);
  bp::MemoryPipeEnd pipe(input);
  bp::MemoryPipeEnd echo(std::span<const uint8_t>{});
  const bp::PipeTiming timing{kivovpn::platform::SystemClock()};
  kivovpn::platform::SecretBytes body;
  size_t frames_end = 0;
  while (bp::ReadBrokerFrame(pipe, {}, body, 0, timing) == kErrorSuccess) {
    if (body.empty() || body.size() > bp::BrokerFrameHeader::kMaxBodyLength) std::abort();
    if (bp::WriteBrokerFrame(echo, {}, body, 0, timing) != kErrorSuccess) std::abort();
    frames_end = pipe.consumed();
  }
  if (!body.empty()) std::abort();  // a failed read leaves no partial body behind
  const std::vector<uint8_t>& written = echo.output();
  if (written.size() != frames_end || !std::equal(written.begin(), written.end(), data)) {
    std::abort();
  }
  return 0;
}
