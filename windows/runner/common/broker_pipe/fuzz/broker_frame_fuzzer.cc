// Arbitrary bytes as what a pipe client sends: frames are read until one fails, and every frame
// that is read must write back to exactly the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/platform/clock.h"
#include "windows/runner/platform/win32_error.h"

namespace {

using kivovpn::platform::kErrorBrokenPipe;
using kivovpn::platform::kErrorSuccess;
using kivovpn::platform::WaitHandle;

// A pipe end over memory: reads consume the input (running out is a closed pipe, as on a socket
// whose peer has gone), writes collect the output.
class MemoryPipeEnd final : public kivovpn::platform::PipeEnd {
 public:
  explicit MemoryPipeEnd(std::span<const uint8_t> input) : input_(input) {}

  uint32_t Read(std::span<uint8_t> buffer, WaitHandle, uint64_t) override {
    const size_t count = std::min(buffer.size(), input_.size());
    if (count > 0) std::memcpy(buffer.data(), input_.data(), count);
    input_ = input_.subspan(count);
    consumed_ += count;
    return count == buffer.size() ? kErrorSuccess : kErrorBrokenPipe;
  }
  uint32_t Write(std::span<const uint8_t> buffer, WaitHandle, uint64_t) override {
    output_.insert(output_.end(), buffer.begin(), buffer.end());
    return kErrorSuccess;
  }

  size_t consumed() const { return consumed_; }
  const std::vector<uint8_t>& output() const { return output_; }

 private:
  std::span<const uint8_t> input_;
  size_t consumed_ = 0;
  std::vector<uint8_t> output_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bp = kivovpn::broker_pipe;
  const std::span<const uint8_t> input(data, size);
  MemoryPipeEnd pipe(input);
  MemoryPipeEnd echo(std::span<const uint8_t>{});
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
