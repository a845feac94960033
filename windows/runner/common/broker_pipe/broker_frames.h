// The broker pipe's traffic: the client's connection, exact deadline-bound transfers, the framed
// request and reply (12-byte header, then the body) and the client's four-byte acknowledgement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/ipc/pipe.h"

namespace kivovpn::broker_pipe {

// Little-endian: magic "VPE1", version, body length; the body follows.
struct BrokerFrameHeader {
  static constexpr size_t kSize = 12;
  static constexpr uint32_t kMagic = 0x31455056;  // "VPE1"
  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kMaxBodyLength = 1'048'576;
};

// "ACK1" read as a little-endian number: the client has read the reply.
inline constexpr uint32_t kAck1 = 0x314B4341;
inline constexpr size_t kAck1Size = 4;

// The time a transfer may take when no deadline (0) is given.
inline constexpr uint64_t kDefaultPipeTimeoutMs = 75'000;

// Where "now" comes from and how long "no deadline" lasts (shortened by tests).
struct PipeTiming {
  const platform::Clock& clock;
  uint64_t default_timeout_ms = kDefaultPipeTimeoutMs;

  // The absolute deadline for a given one: itself, or now + the default for 0.
  uint64_t Deadline(uint64_t deadline) const {
    return deadline != 0 ? deadline : clock.NowMs() + default_timeout_ms;
  }
};

// The body length of a valid header (1 to kMaxBodyLength); empty for another magic, version or
// length.
std::optional<uint32_t> ParseBrokerFrameHeader(
    std::span<const uint8_t, BrokerFrameHeader::kSize> header);

// Waits for the next client. 0 when connected (also when one was already there); else
// kErrorCancelled when one of two abort handles ended the wait, kErrorOperationAborted when the
// only one did, or the wait's own error.
uint32_t ConnectPipeClient(platform::PipeServer& pipe, platform::WaitHandle first_abort,
                           platform::WaitHandle second_abort);

// Moves every byte of the buffer before the absolute deadline (0 = none): 0, or
// kErrorOperationAborted, kErrorTimeout, kErrorBrokenPipe or the system's code.
uint32_t TransferPipeBytes(platform::PipeEnd& pipe, platform::WaitHandle abort,
                           std::span<uint8_t> buffer, bool write, uint64_t deadline);
// The same, with a deadline of now + the default when 0 is given.
uint32_t ReadPipeExact(platform::PipeEnd& pipe, platform::WaitHandle abort,
                       std::span<uint8_t> buffer, uint64_t deadline, const PipeTiming& timing);
uint32_t WritePipeExact(platform::PipeEnd& pipe, platform::WaitHandle abort,
                        std::span<const uint8_t> buffer, uint64_t deadline,
                        const PipeTiming& timing);

// Reads one frame, header and body before one deadline (now + the default for 0). A bad header
// fails with kErrorInvalidData before any body byte is read. The body's earlier content, and a
// partly read body, are wiped; on failure the body is empty.
uint32_t ReadBrokerFrame(platform::PipeEnd& pipe, platform::WaitHandle abort,
                         platform::SecretBytes& body, uint64_t deadline, const PipeTiming& timing);
// Writes one frame before one deadline (now + the default for 0). An empty body or one longer than
// kMaxBodyLength fails with kErrorInvalidParameter without writing anything.
uint32_t WriteBrokerFrame(platform::PipeEnd& pipe, platform::WaitHandle abort,
                          std::span<const uint8_t> body, uint64_t deadline,
                          const PipeTiming& timing);

// The server's read of the acknowledgement after a reply, before now + the default: true only when
// the four bytes arrived and were ACK1 (the reply was acknowledged). Other bytes, a time-out, a
// broken pipe or an abort all read as not acknowledged; the caller disconnects the client after.
bool ReadBrokerAcknowledgement(platform::PipeEnd& pipe, platform::WaitHandle abort,
                               const PipeTiming& timing);
// The client's acknowledgement after it has read a reply.
uint32_t WriteBrokerAcknowledgement(platform::PipeEnd& pipe, platform::WaitHandle abort,
                                    uint64_t deadline, const PipeTiming& timing);

}  // namespace kivovpn::broker_pipe
