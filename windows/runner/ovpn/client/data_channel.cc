/*
 * Turns plaintext into data packets and back with the keys of the snapshot last handed to Use.
 * Both halves look up a key entry, fetch that key state's context and counters through For, and
 * leave the cryptography to SealDataPacket and OpenDataPacket. Until a snapshot with a cipher
 * arrives, Seal fails and Open drops.
 */
#include "windows/runner/ovpn/client/data_channel.h"

#include <algorithm>

#include "windows/runner/ovpn/data_packet_crypto.h"
#include "windows/runner/ovpn/data_packet_header.h"

namespace kivovpn::ovpn {
namespace {

OpenedKind Classify(std::span<const uint8_t> plaintext) {
  if (std::ranges::equal(plaintext, kPingPayload)) return OpenedKind::kPing;
  // An opcode must follow the magic, hence the strict size test: the magic plus a 6, 17 bytes,
  // gives kExit, while the bare 16 bytes count as an IP packet.
  if (plaintext.size() > kOccMagic.size() &&
      std::ranges::equal(plaintext.first(kOccMagic.size()), kOccMagic)) {
    return plaintext[kOccMagic.size()] == kOccExit ? OpenedKind::kExit : OpenedKind::kOther;
  }
  return OpenedKind::kIpPacket;
}

}  // namespace

bool DataSealer::Seal(std::span<uint8_t> buffer, size_t plaintext_size,
                      std::span<const uint8_t>& sealed) {
  const DataKeySnapshot* keys = states_.keys();
  if (keys == nullptr || !keys->cipher) return false;
  const DataKeyEntry* entry = keys->Key(keys->send_key_id);
  if (entry == nullptr) return false;
  auto& state = states_.For(*entry, DataDirection::kSeal);
  const DataPacketIds ids{entry->key_id, keys->peer_id};
  return SealDataPacket(state.context.get(), ids, state.counters.next_packet_id, buffer,
                        plaintext_size, sealed) == EncryptDataStatus::kOk;
}

bool DataSealer::SendIdsSpent() const {
  const DataKeySnapshot* keys = states_.keys();
  if (keys == nullptr) return false;
  const DataKeyEntry* entry = keys->Key(keys->send_key_id);
  if (entry == nullptr) return false;
  // At, unlike For, resets nothing, so the slot may still hold an earlier key state's counters;
  // comparing ready_ms rules those out. Ids start at 1, so 0 marks them as used up.
  const auto& state = states_.At(entry->key_id);
  return state.ready_ms == entry->ready_ms && state.counters.next_packet_id == 0;
}

OpenedKind DataOpener::Open(std::span<uint8_t> packet, std::span<const uint8_t>& plaintext,
                            uint8_t& key_id) {
  const DataKeySnapshot* keys = states_.keys();
  const std::optional<DataPacket> header = ParseDataPacket(packet);
  if (keys == nullptr || !keys->cipher || !header) return OpenedKind::kDropped;
  const DataKeyEntry* entry = keys->Key(header->key_id);
  if (entry == nullptr) return OpenedKind::kDropped;
  auto& state = states_.For(*entry, DataDirection::kOpen);
  if (!state.counters.replay) state.counters.replay.emplace(clock_);
  const DataPacketIds expected{entry->key_id, keys->peer_id};
  if (OpenDataPacket(state.context.get(), expected, *state.counters.replay, packet, plaintext) !=
      DecryptDataStatus::kOk) {
    return OpenedKind::kDropped;
  }
  // Set only once the packet has authenticated; for a dropped one the caller's value stays as it
  // was.
  key_id = entry->key_id;
  return Classify(plaintext);
}

}  // namespace kivovpn::ovpn
