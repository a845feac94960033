// Fuzzes the opening of untrusted data packets as one receiver sees a sequence of them. The first
// input byte picks the cipher; records (packet_sequence.h) give raw packets, packets the server
// seals with the record's packet id (so the ids arrive reordered, repeated and late), earlier
// sealed packets again, and tampered copies. Every sealed packet must open exactly when the
// replay model takes its id, to the plaintext it was sealed from; nothing else may open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/data_direction_context.h"
#include "windows/runner/ovpn/data_packet_crypto.h"
#include "windows/runner/ovpn/fuzz/packet_sequence.h"
#include "windows/runner/ovpn/fuzz/replay_model.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace {

using namespace kivovpn::ovpn;
using kivovpn::ovpn::fuzzing::PacketAction;
using kivovpn::ovpn::fuzzing::PacketRecord;

struct SealedPacket {
  uint32_t packet_id = 0;
  std::vector<uint8_t> plaintext;
  std::vector<uint8_t> bytes;
};

class Receiver {
 public:
  Receiver(const DataChannelCipher& cipher, const DataChannelKeys& keys)
      : cipher_(cipher),
        keys_(keys),
        context_(DataDirectionContext::Create(cipher, keys.receive, DataDirection::kOpen)),
        replay_(clock_) {
    if (!context_) std::abort();
  }

  kivovpn::platform::FakeClock& clock() { return clock_; }

  // The data path opens in place with its long-lived context; the copying form is checked too.
  DecryptDataStatus Open(std::span<const uint8_t> packet, bool copying,
                         std::vector<uint8_t>& plaintext) {
    if (copying) {
      return DecryptDataPacket(cipher_, keys_.receive, kIds, replay_, packet, plaintext);
    }
    std::vector<uint8_t> buffer(packet.begin(), packet.end());
    std::span<const uint8_t> opened;
    const DecryptDataStatus status = OpenDataPacket(context_.get(), kIds, replay_, buffer, opened);
    if (status == DecryptDataStatus::kOk) plaintext.assign(opened.begin(), opened.end());
    return status;
  }

  void Deliver(const SealedPacket& packet, bool copying) {
    const bool expected = model_.WouldAccept(0, packet.packet_id, clock_.NowMs());
    std::vector<uint8_t> plaintext;
    const DecryptDataStatus status = Open(packet.bytes, copying, plaintext);
    if (!expected) {
      if (status != DecryptDataStatus::kReplayed) std::abort();
      return;
    }
    if (status != DecryptDataStatus::kOk || plaintext != packet.plaintext) std::abort();
    model_.Accept(0, packet.packet_id, clock_.NowMs());
  }

  static constexpr DataPacketIds kIds{1, 0x000102};

 private:
  const DataChannelCipher& cipher_;
  const DataChannelKeys& keys_;
  std::unique_ptr<DataDirectionContext> context_;
  kivovpn::platform::FakeClock clock_;
  ReplayWindow replay_;
  kivovpn::ovpn::fuzzing::ReplayModel model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kNames[] = {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};
  const auto cipher = DataChannelCipher::ByName(kNames[data[0] % 3]);
  if (!cipher) std::abort();
  std::vector<uint8_t> material(kDataChannelKeyMaterialSize);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i);
  const auto client = DataChannelKeys::FromKeyMaterial(material, *cipher, DataChannelRole::kClient);
  const auto server = DataChannelKeys::FromKeyMaterial(material, *cipher, DataChannelRole::kServer);
  if (!client || !server) std::abort();
  Receiver receiver(*cipher, *client);
  std::vector<SealedPacket> sent;
  ByteReader reader(std::span<const uint8_t>(data + 1, size - 1));
  PacketRecord record;
  while (kivovpn::ovpn::fuzzing::ReadPacketRecord(reader, record)) {
    receiver.clock().Advance(record.clock_step_ms);
    const bool copying = record.flags & 1;
    std::vector<uint8_t> plaintext;
    switch (record.action) {
      case PacketAction::kRaw:
        if (receiver.Open(record.payload, copying, plaintext) == DecryptDataStatus::kOk) {
          std::abort();  // no tag is forged by chance
        }
        break;
      case PacketAction::kSealed: {
        SealedPacket packet{record.packet_id, {record.payload.begin(), record.payload.end()}, {}};
        uint32_t counter = record.packet_id;
        const EncryptDataStatus status = EncryptDataPacket(*cipher, server->send, Receiver::kIds,
                                                           counter, packet.plaintext, packet.bytes);
        // Id 0 is a spent counter and an empty packet is not sent; neither is made.
        if (status != EncryptDataStatus::kOk) {
          if (record.packet_id != 0 && !record.payload.empty()) std::abort();
          break;
        }
        sent.push_back(std::move(packet));
        receiver.Deliver(sent.back(), copying);
        break;
      }
      case PacketAction::kRepeat:
        if (const SealedPacket* earlier = kivovpn::ovpn::fuzzing::PickEarlier(sent, record)) {
          receiver.Deliver(*earlier, copying);
        }
        break;
      case PacketAction::kTampered:
        if (const SealedPacket* earlier = kivovpn::ovpn::fuzzing::PickEarlier(sent, record)) {
          const std::vector<uint8_t> bytes =
              kivovpn::ovpn::fuzzing::Tampered(earlier->bytes, record);
          if (receiver.Open(bytes, copying, plaintext) == DecryptDataStatus::kOk) std::abort();
        }
        break;
    }
  }
  return 0;
}
