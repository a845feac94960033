// Arbitrary bytes as what a pipe client sends through whole exchanges, read as the server reads
// them: a request frame, the reply written back, then the four-byte acknowledgement, until a read
// fails or the acknowledgement is not ACK1. The acknowledgement counts exactly when the four bytes
// after the request are there and spell ACK1, and its read takes those four bytes and no more.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/common/broker_pipe/fuzz/memory_pipe_end.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/win32_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bp = kivovpn::broker_pipe;
  using kivovpn::platform::kErrorSuccess;
  constexpr std::array<uint8_t, bp::kAck1Size> kAck1Bytes = {'A', 'C', 'K', '1'};
  bp::MemoryPipeEnd client(std::span<const uint8_t>(data, size));
  const bp::PipeTiming timing{kivovpn::platform::SystemClock()};
  kivovpn::platform::SecretBytes request;
  while (bp::ReadBrokerFrame(client, {}, request, 0, timing) == kErrorSuccess) {
    if (bp::WriteBrokerFrame(client, {}, request, 0, timing) != kErrorSuccess) {
      std::abort();
    }
    const std::span<const uint8_t> next = client.remaining();
    const bool expected = next.size() >= bp::kAck1Size &&
                          std::equal(kAck1Bytes.begin(), kAck1Bytes.end(), next.begin());
    const size_t before = client.consumed();
    const bool acknowledged = bp::ReadBrokerAcknowledgement(client, {}, timing);
    if (acknowledged != expected) std::abort();
    if (client.consumed() - before != std::min(bp::kAck1Size, next.size())) std::abort();
    if (!acknowledged) break;  // the server disconnects the client
  }
  return 0;
}
