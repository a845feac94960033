// Sealing and opening of data-channel packets under an AEAD cipher: P_DATA_V2 out; P_DATA_V2 and
// P_DATA_V1 in. The packet id and tag come before the ciphertext, the nonce is the packet id
// followed by the direction's implicit IV, and the clear header is authenticated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "windows/runner/ovpn/data_channel_cipher.h"
#include "windows/runner/ovpn/data_channel_keys.h"
#include "windows/runner/ovpn/data_direction_context.h"
#include "windows/runner/ovpn/replay_window.h"

namespace kivovpn::ovpn {

// Header, packet id, tag: what a data packet adds to its plaintext.
inline constexpr size_t kDataV2Overhead = 4 + 4 + kDataChannelTagSize;

// The key slot and the peer id a packet is sent with, or must carry to be taken.
struct DataPacketIds {
  uint8_t key_id = 0;
  uint32_t peer_id = 0;
};

enum class EncryptDataStatus {
  kOk,
  kPacketIdsSpent,   // the key state sent packet id 0xFFFFFFFF; it may never send again
  kInvalidIds,       // key id above 7 or peer id above 24 bits
  kEmptyPlaintext,
  kNoRoom,           // the buffer cannot hold the sealed packet
  kCipherFailure,
};

enum class DecryptDataStatus {
  kOk,
  kNotDataPacket,
  kWrongKeyId,
  kWrongPeerId,
  kTooShort,             // no room for packet id, tag and at least one byte
  kReplayed,             // packet id 0, seen before, or too far behind
  kAuthenticationFailed, // wrong key, tampered or forged
};

// Where SealDataPacket expects the plaintext in its buffer: behind room for the header, the
// packet id and the tag, so that the packet is sealed where it lies.
inline constexpr size_t kDataV2PlaintextOffset = kDataV2Overhead;

// Seals the `plaintext_size` bytes at kDataV2PlaintextOffset of `buffer` in place into a P_DATA_V2
// packet with packet id `next_packet_id`, which then advances; `sealed` views the packet, the
// first kDataV2Overhead + plaintext_size bytes of `buffer`. A counter of 0 means the ids are
// spent: after 0xFFFFFFFF it becomes 0 rather than wrap. No context (its key did not fit) is a
// cipher failure. On failure the counter is as it was.
EncryptDataStatus SealDataPacket(DataDirectionContext* context, const DataPacketIds& ids,
                                 uint32_t& next_packet_id, std::span<uint8_t> buffer,
                                 size_t plaintext_size, std::span<const uint8_t>& sealed);

// Checks the header against `expected` (a P_DATA_V1 packet carries no peer id to check), the
// tag, then the replay window, and decrypts `packet` in place; only a packet that passes all of
// them records its id in `replay`, and `plaintext` then views its plaintext inside `packet`. On
// failure the window is untouched and the packet's bytes are not to be used. No context (its
// key did not fit) fails authentication.
DecryptDataStatus OpenDataPacket(DataDirectionContext* context, const DataPacketIds& expected,
                                 ReplayWindow& replay, std::span<uint8_t> packet,
                                 std::span<const uint8_t>& plaintext);

// Appends a P_DATA_V2 packet to `out` with packet id `next_packet_id`, which then advances.
// A counter of 0 means the ids are spent: after 0xFFFFFFFF it becomes 0 rather than wrap.
// On failure `out` and the counter are as they were.
EncryptDataStatus EncryptDataPacket(const DataChannelCipher& cipher,
                                    const DataChannelDirectionKey& key, const DataPacketIds& ids,
                                    uint32_t& next_packet_id, std::span<const uint8_t> plaintext,
                                    std::vector<uint8_t>& out);

// Checks the header against `expected` (a P_DATA_V1 packet carries no peer id to check), the
// tag, then the replay window; only a packet that passes all of them records its id in
// `replay` and replaces `plaintext`. On failure neither is touched.
DecryptDataStatus DecryptDataPacket(const DataChannelCipher& cipher,
                                    const DataChannelDirectionKey& key,
                                    const DataPacketIds& expected, ReplayWindow& replay,
                                    std::span<const uint8_t> packet,
                                    std::vector<uint8_t>& plaintext);

}  // namespace kivovpn::ovpn
