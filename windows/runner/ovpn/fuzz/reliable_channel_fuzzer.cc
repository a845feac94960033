// Fuzzes the reliability layer with untrusted packet sequences: each record (u8 length, then the
// packet) is decoded and handed to one channel, which must keep its invariants whatever arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/control_packet.h"
#include "windows/runner/ovpn/reliable_channel.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::ovpn;
  kivovpn::platform::FakeClock clock;
  const SessionId own{{1, 1, 1, 1, 1, 1, 1, 1}};
  ReliableChannel channel(clock, own, 64);
  const uint8_t stream[200] = {};
  channel.WriteStream(stream);
  ByteReader reader(std::span<const uint8_t>(data, size));
  std::vector<OutgoingControl> out;
  std::vector<uint8_t> received;
  ReliableMessage message;
  uint8_t length = 0;
  std::span<const uint8_t> packet;
  while (reader.ReadU8(length) && reader.ReadBytes(length, packet)) {
    clock.Advance(length * 37u);
    const auto header = ParseControlHeader(packet);
    if (!header) continue;
    const auto body = ParseControlBody(header->opcode, packet.subspan(kControlHeaderSize));
    if (!body) continue;
    channel.OnPacket(*header, *body);
    while (channel.PopControlMessage(message)) {
    }
    channel.ReadStream(received);
    out.clear();
    channel.CollectOutgoing(out);
    for (const OutgoingControl& o : out) {
      if (!ParseControlBody(o.opcode, o.body)) std::abort();  // everything sent must decode
    }
    if (channel.outstanding() > ReliableSender::kWindow) std::abort();
  }
  return 0;
}
