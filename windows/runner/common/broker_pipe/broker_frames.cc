/*
 * Moves length-prefixed frames and the four-byte acknowledgement across a pipe end, turning
 * failures into Win32 error codes. A frame read checks the 12-byte header first, sizes the body
 * from it, then fills the body; a frame write builds header and body in one buffer. The exact read
 * and write helpers turn a deadline of 0 into now plus the default and pass any other through.
 * Nothing is remembered between calls, so both ends have to keep the same order: request frame,
 * reply frame, acknowledgement.
 */
#include "windows/runner/common/broker_pipe/broker_frames.h"

#include <algorithm>
#include <array>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::broker_pipe {
namespace {

using platform::kErrorInvalidData;
using platform::kErrorInvalidParameter;
using platform::kErrorSuccess;

// The casts come before the shifts because a uint8_t is promoted to a signed int, which a top byte
// of 0x80 or more shifted by 24 would overflow. Bytes 00 01 00 00 give 256. The span must hold at
// least four bytes.
uint32_t ReadLe32(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Lowest byte first, the inverse of ReadLe32: 0x31455056 becomes 56 50 45 31.
void WriteLe32(std::span<uint8_t> bytes, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::optional<uint32_t> ParseBrokerFrameHeader(
    std::span<const uint8_t, BrokerFrameHeader::kSize> header) {
  const uint32_t magic = ReadLe32(header.subspan<0, 4>());
  const uint32_t version = ReadLe32(header.subspan<4, 4>());
  const uint32_t length = ReadLe32(header.subspan<8, 4>());
  // The length is unsigned, so 0xFFFFFFFF counts as too long rather than as negative.
  if (magic != BrokerFrameHeader::kMagic || version != BrokerFrameHeader::kVersion || length == 0 ||
      length > BrokerFrameHeader::kMaxBodyLength) {
    return std::nullopt;
  }
  return length;
}

uint32_t ConnectPipeClient(platform::PipeServer& pipe, platform::WaitHandle first_abort,
                           platform::WaitHandle second_abort) {
  return pipe.Connect(first_abort, second_abort);
}

uint32_t TransferPipeBytes(platform::PipeEnd& pipe, platform::WaitHandle abort,
                           std::span<uint8_t> buffer, bool write, uint64_t deadline) {
  return write ? pipe.Write(buffer, abort, deadline) : pipe.Read(buffer, abort, deadline);
}

uint32_t ReadPipeExact(platform::PipeEnd& pipe, platform::WaitHandle abort,
                       std::span<uint8_t> buffer, uint64_t deadline, const PipeTiming& timing) {
  return TransferPipeBytes(pipe, abort, buffer, /*write=*/false, timing.Deadline(deadline));
}

uint32_t WritePipeExact(platform::PipeEnd& pipe, platform::WaitHandle abort,
                        std::span<const uint8_t> buffer, uint64_t deadline,
                        const PipeTiming& timing) {
  // Goes to the pipe directly because TransferPipeBytes takes a mutable span and this buffer is
  // const.
  return pipe.Write(buffer, abort, timing.Deadline(deadline));
}

uint32_t ReadBrokerFrame(platform::PipeEnd& pipe, platform::WaitHandle abort,
                         platform::SecretBytes& body, uint64_t deadline,
                         const PipeTiming& timing) {
  // Cleared before the first read, so a failure in the header also returns an empty body.
  body.clear();
  // One deadline for the whole frame, so a client that trickles bytes gets no more time.
  const uint64_t frame_deadline = timing.Deadline(deadline);
  std::array<uint8_t, BrokerFrameHeader::kSize> header{};
  // The deadline is already absolute, so ReadPipeExact leaves it alone. With now at 1,000 and a
  // default of 75,000, header and body both have to be in by 76,000.
  if (const uint32_t error = ReadPipeExact(pipe, abort, header, frame_deadline, timing);
      error != kErrorSuccess) {
    return error;
  }
  const std::optional<uint32_t> length = ParseBrokerFrameHeader(header);
  if (!length) return kErrorInvalidData;
  // The length is bounded by kMaxBodyLength; the pipe carries at most one body at a time.
  body.resize(*length);
  if (const uint32_t error = ReadPipeExact(pipe, abort, body, frame_deadline, timing);
      error != kErrorSuccess) {
    // The body already has its announced size here, so without this a partly filled buffer would
    // look like a whole one.
    body.clear();
    return error;
  }
  return kErrorSuccess;
}

uint32_t WriteBrokerFrame(platform::PipeEnd& pipe, platform::WaitHandle abort,
                          std::span<const uint8_t> body, uint64_t deadline,
                          const PipeTiming& timing) {
  // This bound also makes the cast of the size to 32 bits below lossless.
  if (body.empty() || body.size() > BrokerFrameHeader::kMaxBodyLength) {
    return kErrorInvalidParameter;
  }
  // Header and body leave together: one write for a frame the pipe has room for. The copy of the
  // body is wiped like the body.
  platform::SecretBytes frame(BrokerFrameHeader::kSize + body.size());
  const std::span<uint8_t> header = std::span(frame.data(), BrokerFrameHeader::kSize);
  WriteLe32(header.subspan<0, 4>(), BrokerFrameHeader::kMagic);
  WriteLe32(header.subspan<4, 4>(), BrokerFrameHeader::kVersion);
  WriteLe32(header.subspan<8, 4>(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.data() + BrokerFrameHeader::kSize);
  return WritePipeExact(pipe, abort, std::span<const uint8_t>(frame.data(), frame.size()),
                        deadline, timing);
}

bool ReadBrokerAcknowledgement(platform::PipeEnd& pipe, platform::WaitHandle abort,
                               const PipeTiming& timing) {
  // The comparison runs after a complete read, as the && stops at an error.
  std::array<uint8_t, kAck1Size> bytes{};
  // The deadline starts when the read starts, not when the reply began.
  return ReadPipeExact(pipe, abort, bytes, timing.Deadline(0), timing) == kErrorSuccess &&
         ReadLe32(bytes) == kAck1;
}

uint32_t WriteBrokerAcknowledgement(platform::PipeEnd& pipe, platform::WaitHandle abort,
                                    uint64_t deadline, const PipeTiming& timing) {
  std::array<uint8_t, kAck1Size> bytes{};
  WriteLe32(bytes, kAck1);
  return WritePipeExact(pipe, abort, bytes, deadline, timing);
}

}  // namespace kivovpn::broker_pipe
