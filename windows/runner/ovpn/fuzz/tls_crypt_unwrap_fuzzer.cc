// Fuzzes the client's unwrap of untrusted control packets as one client sees a sequence of them.
// Records (packet_sequence.h) give raw packets, packets a server wraps with the record's packet id
// and one of four times (so ids arrive reordered, repeated and late, and times go back and
// forth), earlier wrapped packets again, and tampered copies. A wrapped packet must unwrap exactly
// when the replay model takes its time and id, to its header and body; nothing else may unwrap.
// The body of each packet that unwraps goes through the body decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/control_packet.h"
#include "windows/runner/ovpn/fuzz/packet_sequence.h"
#include "windows/runner/ovpn/fuzz/replay_model.h"
#include "windows/runner/ovpn/tls_crypt.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace {

using namespace kivovpn::ovpn;
using kivovpn::ovpn::fuzzing::PacketAction;
using kivovpn::ovpn::fuzzing::PacketRecord;

constexpr uint32_t kFirstTime = 1'700'000'000;

struct WrappedPacket {
  ControlHeader header;
  uint32_t time = 0;
  uint32_t packet_id = 0;
  std::vector<uint8_t> body;
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> kc(256);
  for (size_t i = 0; i < kc.size(); ++i) kc[i] = static_cast<uint8_t>(i);
  kivovpn::platform::FakeClock clock;
  auto client =
      TlsCrypt::Create(TlsCryptRole::kClient, kc, {}, 1, kTlsCryptV2ClientFirstPacketId, clock);
  if (!client) std::abort();
  kivovpn::ovpn::fuzzing::ReplayModel model;
  std::vector<WrappedPacket> sent;
  std::vector<uint8_t> body;
  const auto deliver = [&](const WrappedPacket& packet) {
    const bool expected = model.WouldAccept(packet.time, packet.packet_id, clock.NowMs());
    const auto unwrapped = client->Unwrap(packet.bytes, body);
    if (unwrapped.has_value() != expected) std::abort();
    if (!unwrapped) return;
    if (unwrapped->packet_id != packet.packet_id || unwrapped->time != packet.time ||
        unwrapped->header.opcode != packet.header.opcode ||
        unwrapped->header.key_id != packet.header.key_id ||
        unwrapped->header.session != packet.header.session || body != packet.body) {
      std::abort();
    }
    model.Accept(packet.time, packet.packet_id, clock.NowMs());
    (void)ParseControlBody(unwrapped->header.opcode, body);
  };
  ByteReader reader(std::span<const uint8_t>(data, size));
  PacketRecord record;
  while (kivovpn::ovpn::fuzzing::ReadPacketRecord(reader, record)) {
    clock.Advance(record.clock_step_ms);
    switch (record.action) {
      case PacketAction::kRaw:
        if (client->Unwrap(record.payload, body)) std::abort();  // no tag is forged by chance
        break;
      case PacketAction::kSealed: {
        // The payload is the clear header and the body.
        const auto header = ParseControlHeader(record.payload);
        if (!header || record.packet_id == 0) break;  // id 0 is a spent counter: never sent
        WrappedPacket packet{*header,
                             kFirstTime + record.time_choice % 4,
                             record.packet_id,
                             {record.payload.begin() + kControlHeaderSize, record.payload.end()},
                             {}};
        auto server =
            TlsCrypt::Create(TlsCryptRole::kServer, kc, {}, packet.time, packet.packet_id, clock);
        if (!server) std::abort();
        if (!server->Wrap(packet.header, packet.body, packet.bytes)) std::abort();
        sent.push_back(std::move(packet));
        deliver(sent.back());
        break;
      }
      case PacketAction::kRepeat:
        if (const WrappedPacket* earlier = kivovpn::ovpn::fuzzing::PickEarlier(sent, record)) {
          deliver(*earlier);
        }
        break;
      case PacketAction::kTampered:
        if (const WrappedPacket* earlier = kivovpn::ovpn::fuzzing::PickEarlier(sent, record)) {
          const std::vector<uint8_t> bytes =
              kivovpn::ovpn::fuzzing::Tampered(earlier->bytes, record);
          if (client->Unwrap(bytes, body)) std::abort();
        }
        break;
    }
  }
  return 0;
}
