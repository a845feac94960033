/*
 * Builds and takes apart data packets laid out as header, packet id, tag and text. SealDataPacket
 * and OpenDataPacket work in place with a context the caller keeps; EncryptDataPacket and
 * DecryptDataPacket wrap them with a context and a buffer made for each call. The state carried
 * between packets belongs to the caller: the packet id counter when sending, the replay window
 * when receiving. Both move only once the cipher has succeeded.
 */
#include "windows/runner/ovpn/data_packet_crypto.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/data_packet_header.h"

namespace kivovpn::ovpn {
namespace {

constexpr size_t kPacketIdSize = DataDirectionContext::kPacketIdSize;
// The data channel's ids carry no time; the replay window sees them all under one time.
constexpr uint32_t kDataChannelTime = 0;

}  // namespace

EncryptDataStatus SealDataPacket(DataDirectionContext* context, const DataPacketIds& ids,
                                 uint32_t& next_packet_id, std::span<uint8_t> buffer,
                                 size_t plaintext_size, std::span<const uint8_t>& sealed) {
  if (next_packet_id == 0) return EncryptDataStatus::kPacketIdsSpent;
  if (plaintext_size == 0) return EncryptDataStatus::kEmptyPlaintext;
  if (context == nullptr) return EncryptDataStatus::kCipherFailure;
  // Compared in two steps so that the subtraction cannot wrap: for a 10-byte buffer, 10 - 24 would
  // become a huge size_t and pass. The fixed-size views below also rely on these 24 bytes being
  // there.
  if (buffer.size() < kDataV2PlaintextOffset ||
      buffer.size() - kDataV2PlaintextOffset < plaintext_size) {
    return EncryptDataStatus::kNoRoom;
  }
  if (!WriteDataV2Header(ids.key_id, ids.peer_id, buffer.first<kDataV2HeaderSize>())) {
    return EncryptDataStatus::kInvalidIds;
  }
  const std::span<uint8_t, kPacketIdSize> packet_id =
      buffer.subspan<kDataV2HeaderSize, kPacketIdSize>();
  // Big-endian: id 0x01020304 goes out as 01 02 03 04. The same four bytes end the AAD and begin
  // the nonce.
  packet_id[0] = static_cast<uint8_t>(next_packet_id >> 24);
  packet_id[1] = static_cast<uint8_t>(next_packet_id >> 16);
  packet_id[2] = static_cast<uint8_t>(next_packet_id >> 8);
  packet_id[3] = static_cast<uint8_t>(next_packet_id);
  const std::span<uint8_t, kDataChannelTagSize> tag =
      buffer.subspan<kDataV2HeaderSize + kPacketIdSize, kDataChannelTagSize>();
  const std::span<uint8_t> text = buffer.subspan(kDataV2PlaintextOffset, plaintext_size);
  // The AAD is the first 8 bytes, header and packet id, so both must be in place before this call.
  // The tag is not part of it, as it is written only at the end.
  if (!context->Seal(packet_id, buffer.first(kDataV2HeaderSize + kPacketIdSize), text,
                     text.data(), tag)) {
    return EncryptDataStatus::kCipherFailure;
  }
  // An id under one key is never used twice; past the last one the key state is done.
  next_packet_id = next_packet_id == std::numeric_limits<uint32_t>::max() ? 0 : next_packet_id + 1;
  sealed = buffer.first(kDataV2PlaintextOffset + plaintext_size);
  return EncryptDataStatus::kOk;
}

DecryptDataStatus OpenDataPacket(DataDirectionContext* context, const DataPacketIds& expected,
                                 ReplayWindow& replay, std::span<uint8_t> packet,
                                 std::span<const uint8_t>& plaintext) {
  const std::optional<DataPacket> data = ParseDataPacket(packet);
  if (!data) return DecryptDataStatus::kNotDataPacket;
  if (data->key_id != expected.key_id) return DecryptDataStatus::kWrongKeyId;
  if (data->peer_id && *data->peer_id != expected.peer_id) return DecryptDataStatus::kWrongPeerId;
  const size_t header_size = data->header.size();
  // The <= demands at least one byte of text. Packet id and tag take 20 bytes, so a P_DATA_V2
  // packet needs 4 + 20 + 1 = 25 bytes and a P_DATA_V1 packet 22. The header is a part of the
  // packet, so the subtraction cannot wrap.
  if (packet.size() - header_size <= kPacketIdSize + kDataChannelTagSize) {
    return DecryptDataStatus::kTooShort;
  }
  if (context == nullptr) return DecryptDataStatus::kAuthenticationFailed;
  const std::span<const uint8_t, kPacketIdSize> packet_id =
      std::span<const uint8_t>(packet).subspan(header_size).first<kPacketIdSize>();
  uint32_t id = 0;
  ByteReader(packet_id).ReadU32(id);
  // Cheap refusal before any cryptography; the window itself changes only after the tag.
  if (!replay.Check(kDataChannelTime, id)) return DecryptDataStatus::kReplayed;
  const std::span<const uint8_t, kDataChannelTagSize> tag =
      std::span<const uint8_t>(packet)
          .subspan(header_size + kPacketIdSize)
          .first<kDataChannelTagSize>();
  const std::span<uint8_t> text =
      packet.subspan(header_size + kPacketIdSize + kDataChannelTagSize);
  // P_DATA_V2 authenticates its whole header; P_DATA_V1 only the packet id.
  const std::span<const uint8_t> aad =
      data->peer_id ? std::span<const uint8_t>(packet).first(header_size + kPacketIdSize)
                    : std::span<const uint8_t>(packet_id);
  // Decryption overwrites the text before the tag is checked, so a packet that fails here cannot
  // be tried again from the same buffer.
  if (!context->Open(packet_id, aad, tag, text, text.data())) {
    return DecryptDataStatus::kAuthenticationFailed;
  }
  // Recorded only now, because a forged packet could otherwise use up an id and have the genuine
  // packet with that id refused as a replay.
  replay.Accept(kDataChannelTime, id);
  plaintext = text;
  return DecryptDataStatus::kOk;
}

EncryptDataStatus EncryptDataPacket(const DataChannelCipher& cipher,
                                    const DataChannelDirectionKey& key, const DataPacketIds& ids,
                                    uint32_t& next_packet_id, std::span<const uint8_t> plaintext,
                                    std::vector<uint8_t>& out) {
  // Not checked for null here: SealDataPacket reports a missing context as kCipherFailure, after
  // its checks of the counter and of an empty plaintext.
  const auto context = DataDirectionContext::Create(cipher, key, DataDirection::kSeal);
  std::vector<uint8_t> buffer(kDataV2PlaintextOffset + plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), buffer.begin() + kDataV2PlaintextOffset);
  std::span<const uint8_t> sealed;
  const EncryptDataStatus status =
      SealDataPacket(context.get(), ids, next_packet_id, buffer, plaintext.size(), sealed);
  // `sealed` views the local buffer, so its bytes are copied out before returning. The plaintext
  // was copied too, so it may itself be a view into `out`.
  if (status == EncryptDataStatus::kOk) out.insert(out.end(), sealed.begin(), sealed.end());
  return status;
}

DecryptDataStatus DecryptDataPacket(const DataChannelCipher& cipher,
                                    const DataChannelDirectionKey& key,
                                    const DataPacketIds& expected, ReplayWindow& replay,
                                    std::span<const uint8_t> packet,
                                    std::vector<uint8_t>& plaintext) {
  const auto context = DataDirectionContext::Create(cipher, key, DataDirection::kOpen);
  // Opened in a copy, so that a packet that fails leaves the caller's bytes as they were.
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  std::span<const uint8_t> opened;
  const DecryptDataStatus status = OpenDataPacket(context.get(), expected, replay, copy, opened);
  // `opened` points into `copy`, which ends with this function; assign gives the caller bytes of
  // its own.
  if (status == DecryptDataStatus::kOk) plaintext.assign(opened.begin(), opened.end());
  return status;
}

}  // namespace kivovpn::ovpn
