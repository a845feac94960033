// Fuzzes the opening of untrusted data packets. The first input byte picks the cipher and
// whether the rest is taken as is or first sealed by the server with the same key material, so
// the fuzzer also reaches the replay window behind a valid tag.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/ovpn/data_packet_crypto.h"
#include "windows/runner/platform/fakes/clock_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::ovpn;
  if (size == 0) return 0;
  constexpr std::string_view kNames[] = {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};
  const auto cipher = DataChannelCipher::ByName(kNames[(data[0] >> 1) % 3]);
  if (!cipher) std::abort();
  std::vector<uint8_t> material(kDataChannelKeyMaterialSize);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i);
  const auto client = DataChannelKeys::FromKeyMaterial(material, *cipher, DataChannelRole::kClient);
  const auto server = DataChannelKeys::FromKeyMaterial(material, *cipher, DataChannelRole::kServer);
  if (!client || !server) std::abort();
  const DataPacketIds ids{1, 0x000102};
  kivovpn::platform::FakeClock clock;
  ReplayWindow replay(clock);
  const std::span<const uint8_t> input(data + 1, size - 1);
  const bool sealed = data[0] & 1;
  std::vector<uint8_t> packet;
  if (sealed) {
    // The first four bytes set the packet id, the rest is the plaintext.
    if (input.size() < 5) return 0;
    uint32_t packet_id = static_cast<uint32_t>(input[0]) << 24 | input[1] << 16 | input[2] << 8 |
                         input[3];
    if (packet_id == 0) return 0;
    if (EncryptDataPacket(*cipher, server->send, ids, packet_id, input.subspan(4), packet) !=
        EncryptDataStatus::kOk) {
      std::abort();
    }
  } else {
    packet.assign(input.begin(), input.end());
  }
  std::vector<uint8_t> plaintext;
  const DecryptDataStatus status =
      DecryptDataPacket(*cipher, client->receive, ids, replay, packet, plaintext);
  if (!sealed) return 0;
  if (status != DecryptDataStatus::kOk ||
      !std::equal(plaintext.begin(), plaintext.end(), input.begin() + 4, input.end())) {
    std::abort();
  }
  // The same packet twice is a replay.
  if (DecryptDataPacket(*cipher, client->receive, ids, replay, packet, plaintext) !=
      DecryptDataStatus::kReplayed) {
    std::abort();
  }
  return 0;
}
