#include "windows/runner/ovpn/client/data_channel.h"

#include <algorithm>

#include "windows/runner/ovpn/data_packet_crypto.h"
#include "windows/runner/ovpn/data_packet_header.h"

namespace kivovpn::ovpn {
namespace {

OpenedKind Classify(std::span<const uint8_t> plaintext) {
  if (std::ranges::equal(plaintext, kPingPayload)) return OpenedKind::kPing;
  if (plaintext.size() > kOccMagic.size() &&
      std::ranges::equal(plaintext.first(kOccMagic.size()), kOccMagic)) {
    return plaintext[kOccMagic.size()] == kOccExit ? OpenedKind::kExit : OpenedKind::kOther;
  }
  return OpenedKind::kIpPacket;
}

}  // namespace

void DataChannel::SetPeerId(std::optional<uint32_t> peer_id) {
  peer_id_ = peer_id.value_or(kMaxPeerId);
}

DataChannel::KeyState& DataChannel::StateFor(const DataChannelCipher& cipher,
                                              const DataKeySlot& slot) {
  KeyState& state = keys_[slot.key_id & 7];
  if (state.ready_ms != slot.ready_ms) {
    state.ready_ms = slot.ready_ms;
    state.next_packet_id = 1;
    state.replay.emplace(clock_);
    state.seal.reset();
    state.open.reset();
  }
  // Made on first use, and again after Forget, for as long as the key state lasts.
  if (!state.seal) {
    state.seal = DataDirectionContext::Create(cipher, slot.keys.send, DataDirection::kSeal);
  }
  if (!state.open) {
    state.open = DataDirectionContext::Create(cipher, slot.keys.receive, DataDirection::kOpen);
  }
  return state;
}

void DataChannel::Forget(uint8_t key_id) {
  // The counters stay: should the key state come back, its packet ids must not start again.
  KeyState& state = keys_[key_id & 7];
  state.seal.reset();
  state.open.reset();
}

void DataChannel::ForgetAll() {
  for (KeyState& state : keys_) {
    state.ready_ms.reset();
    state.replay.reset();
    state.seal.reset();
    state.open.reset();
  }
}

bool DataChannel::Seal(const ControlSession& session, std::span<uint8_t> buffer,
                       size_t plaintext_size, std::span<const uint8_t>& sealed) {
  const DataChannelCipher* cipher = session.data_cipher();
  const DataKeySlot* slot = session.DataKey(session.SendKeyId());
  if (cipher == nullptr || slot == nullptr) return false;
  KeyState& state = StateFor(*cipher, *slot);
  const DataPacketIds ids{slot->key_id, peer_id_};
  return SealDataPacket(state.seal.get(), ids, state.next_packet_id, buffer, plaintext_size,
                        sealed) == EncryptDataStatus::kOk;
}

bool DataChannel::SendIdsSpent(const ControlSession& session) const {
  const DataKeySlot* slot = session.DataKey(session.SendKeyId());
  if (slot == nullptr) return false;
  const KeyState& state = keys_[slot->key_id & 7];
  return state.ready_ms == slot->ready_ms && state.next_packet_id == 0;
}

OpenedKind DataChannel::Open(const ControlSession& session, std::span<uint8_t> packet,
                             std::span<const uint8_t>& plaintext, uint8_t& key_id) {
  const DataChannelCipher* cipher = session.data_cipher();
  const std::optional<DataPacket> header = ParseDataPacket(packet);
  if (cipher == nullptr || !header) return OpenedKind::kDropped;
  const DataKeySlot* slot = session.DataKey(header->key_id);
  if (slot == nullptr) return OpenedKind::kDropped;
  KeyState& state = StateFor(*cipher, *slot);
  const DataPacketIds expected{slot->key_id, peer_id_};
  if (OpenDataPacket(state.open.get(), expected, *state.replay, packet, plaintext) !=
      DecryptDataStatus::kOk) {
    return OpenedKind::kDropped;
  }
  key_id = slot->key_id;
  return Classify(plaintext);
}

}  // namespace kivovpn::ovpn
