#include "windows/runner/ovpn/data_packet_crypto.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/byte_writer.h"
#include "windows/runner/ovpn/data_packet_header.h"
#include "windows/runner/ovpn/openssl_owners.h"

namespace kivovpn::ovpn {
namespace {

constexpr size_t kPacketIdSize = 4;
// The data channel's ids carry no time; the replay window sees them all under one time.
constexpr uint32_t kDataChannelTime = 0;

using Nonce = std::array<uint8_t, kDataChannelNonceSize>;

Nonce MakeNonce(std::span<const uint8_t> packet_id, const DataChannelDirectionKey& key) {
  Nonce nonce{};
  std::copy(packet_id.begin(), packet_id.end(), nonce.begin());
  std::copy(key.implicit_iv.begin(), key.implicit_iv.end(), nonce.begin() + kPacketIdSize);
  return nonce;
}

bool KeyFits(const DataChannelCipher& cipher, const DataChannelDirectionKey& key) {
  return key.cipher_key.size() == cipher.key_size() && key.implicit_iv.size() == kImplicitIvSize;
}

bool FitsInt(size_t size) { return size <= static_cast<size_t>(std::numeric_limits<int>::max()); }

// Encrypts into `ciphertext` (plaintext.size() bytes) and writes the tag.
bool Seal(const DataChannelCipher& cipher, const DataChannelDirectionKey& key, const Nonce& nonce,
          std::span<const uint8_t> aad, std::span<const uint8_t> plaintext, uint8_t* ciphertext,
          uint8_t* tag) {
  const UniqueCipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int aad_written = 0;
  int final_written = 0;
  const bool ok =
      context && FitsInt(plaintext.size()) &&
      EVP_EncryptInit_ex2(context.get(), cipher.evp(), key.cipher_key.data(), nonce.data(),
                          nullptr) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &aad_written, aad.data(),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), ciphertext, &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), ciphertext + written, &final_written) == 1 &&
      static_cast<size_t>(written) + static_cast<size_t>(final_written) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG,
                          static_cast<int>(kDataChannelTagSize), tag) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// Decrypts into `plaintext` (ciphertext.size() bytes); false unless the tag verifies.
bool Open(const DataChannelCipher& cipher, const DataChannelDirectionKey& key, const Nonce& nonce,
          std::span<const uint8_t> aad, std::span<const uint8_t> tag,
          std::span<const uint8_t> ciphertext, uint8_t* plaintext) {
  const UniqueCipherContext context(EVP_CIPHER_CTX_new());
  std::array<uint8_t, kDataChannelTagSize> expected_tag;
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  int written = 0;
  int aad_written = 0;
  int final_written = 0;
  const bool ok =
      context && FitsInt(ciphertext.size()) &&
      EVP_DecryptInit_ex2(context.get(), cipher.evp(), key.cipher_key.data(), nonce.data(),
                          nullptr) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &aad_written, aad.data(),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), plaintext, &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG,
                          static_cast<int>(kDataChannelTagSize), expected_tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plaintext + written, &final_written) == 1 &&
      static_cast<size_t>(written) + static_cast<size_t>(final_written) == ciphertext.size();
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

EncryptDataStatus EncryptDataPacket(const DataChannelCipher& cipher,
                                    const DataChannelDirectionKey& key, const DataPacketIds& ids,
                                    uint32_t& next_packet_id, std::span<const uint8_t> plaintext,
                                    std::vector<uint8_t>& out) {
  if (next_packet_id == 0) return EncryptDataStatus::kPacketIdsSpent;
  if (plaintext.empty()) return EncryptDataStatus::kEmptyPlaintext;
  if (!KeyFits(cipher, key)) return EncryptDataStatus::kCipherFailure;
  const size_t start = out.size();
  if (!AppendDataV2Header(ids.key_id, ids.peer_id, out)) return EncryptDataStatus::kInvalidIds;
  AppendU32(out, next_packet_id);
  const size_t tag_at = out.size();
  out.resize(tag_at + kDataChannelTagSize + plaintext.size());
  const std::span<const uint8_t> aad = std::span(out).subspan(start, kDataV2HeaderSize + kPacketIdSize);
  const Nonce nonce = MakeNonce(aad.subspan(kDataV2HeaderSize), key);
  if (!Seal(cipher, key, nonce, aad, plaintext, out.data() + tag_at + kDataChannelTagSize,
            out.data() + tag_at)) {
    out.resize(start);
    return EncryptDataStatus::kCipherFailure;
  }
  // An id under one key is never used twice; past the last one the key state is done.
  next_packet_id = next_packet_id == std::numeric_limits<uint32_t>::max() ? 0 : next_packet_id + 1;
  return EncryptDataStatus::kOk;
}

DecryptDataStatus DecryptDataPacket(const DataChannelCipher& cipher,
                                    const DataChannelDirectionKey& key,
                                    const DataPacketIds& expected, ReplayWindow& replay,
                                    std::span<const uint8_t> packet,
                                    std::vector<uint8_t>& plaintext) {
  const std::optional<DataPacket> data = ParseDataPacket(packet);
  if (!data) return DecryptDataStatus::kNotDataPacket;
  if (data->key_id != expected.key_id) return DecryptDataStatus::kWrongKeyId;
  if (data->peer_id && *data->peer_id != expected.peer_id) return DecryptDataStatus::kWrongPeerId;
  ByteReader reader(data->payload);
  std::span<const uint8_t> packet_id_bytes;
  std::span<const uint8_t> tag;
  if (!reader.ReadBytes(kPacketIdSize, packet_id_bytes) ||
      !reader.ReadBytes(kDataChannelTagSize, tag) || reader.empty()) {
    return DecryptDataStatus::kTooShort;
  }
  if (!KeyFits(cipher, key)) return DecryptDataStatus::kAuthenticationFailed;
  uint32_t packet_id = 0;
  ByteReader(packet_id_bytes).ReadU32(packet_id);
  // Cheap refusal before any cryptography; the window itself changes only after the tag.
  if (!replay.Check(kDataChannelTime, packet_id)) return DecryptDataStatus::kReplayed;
  // P_DATA_V2 authenticates its whole header; P_DATA_V1 only the packet id.
  const std::span<const uint8_t> aad =
      data->peer_id ? packet.first(data->header.size() + kPacketIdSize) : packet_id_bytes;
  const Nonce nonce = MakeNonce(packet_id_bytes, key);
  const std::span<const uint8_t> ciphertext = reader.Rest();
  std::vector<uint8_t> opened(ciphertext.size());
  if (!Open(cipher, key, nonce, aad, tag, ciphertext, opened.data())) {
    return DecryptDataStatus::kAuthenticationFailed;
  }
  replay.Accept(kDataChannelTime, packet_id);
  plaintext = std::move(opened);
  return DecryptDataStatus::kOk;
}

}  // namespace kivovpn::ovpn
