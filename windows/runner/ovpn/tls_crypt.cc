/*
 * Seals outgoing control packets and opens incoming ones with keys cut from one 256-byte block.
 * The tag is computed over the clear header and the plaintext and then supplies the IV for
 * encryption, so opening has to decrypt before it can check. The two roles take mirrored halves of
 * the block, which makes one side's send keys the other's receive keys. Wrap advances a packet id
 * counter, Unwrap a replay window, and both share one cipher context, so calls on one object must
 * not overlap.
 */
#include "windows/runner/ovpn/tls_crypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <limits>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/byte_writer.h"
#include "windows/runner/ovpn/tls_crypt_v2_client_key.h"

namespace kivovpn::ovpn {
namespace {

// Kc is two 128-byte slots, each with a cipher key at 0 and an HMAC key at 64, and 32 bytes of
// each are used. A client thus sends with bytes 128..159 and 192..223 and receives with 0..31 and
// 64..95.
constexpr size_t kKeySlotSize = 128;
constexpr size_t kHmacAreaOffset = 64;
constexpr size_t kCipherKeySize = 32;
constexpr size_t kHmacKeySize = 32;

platform::SecretBytes Slice(std::span<const uint8_t> kc, size_t offset, size_t size) {
  return platform::SecretBytes(kc.begin() + offset, kc.begin() + offset + size);
}

bool CarriesWrappedKey(Opcode opcode) {
  return opcode == Opcode::kControlHardResetClientV3 || opcode == Opcode::kControlWkcV1;
}

}  // namespace

std::optional<TlsCrypt> TlsCrypt::Create(TlsCryptRole role, std::span<const uint8_t> kc,
                                         std::vector<uint8_t> wrapped_key, uint32_t time,
                                         uint32_t first_packet_id, const platform::Clock& clock) {
  if (kc.size() != kTlsCryptKeyBlockSize || first_packet_id == 0) return std::nullopt;
  TlsCrypt crypt(clock);
  const size_t send_slot = role == TlsCryptRole::kClient ? kKeySlotSize : 0;
  const size_t receive_slot = role == TlsCryptRole::kClient ? 0 : kKeySlotSize;
  crypt.send_cipher_key_ = Slice(kc, send_slot, kCipherKeySize);
  crypt.send_hmac_key_ = Slice(kc, send_slot + kHmacAreaOffset, kHmacKeySize);
  crypt.receive_cipher_key_ = Slice(kc, receive_slot, kCipherKeySize);
  crypt.receive_hmac_key_ = Slice(kc, receive_slot + kHmacAreaOffset, kHmacKeySize);
  crypt.wrapped_key_ = std::move(wrapped_key);
  crypt.sends_wrapped_key_ = role == TlsCryptRole::kClient && !crypt.wrapped_key_.empty();
  crypt.time_ = time;
  crypt.next_packet_id_ = first_packet_id;
  crypt.mac_.reset(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  crypt.cipher_.reset(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
  crypt.cipher_context_.reset(EVP_CIPHER_CTX_new());
  if (!crypt.mac_ || !crypt.cipher_ || !crypt.cipher_context_) {
    ERR_clear_error();
    return std::nullopt;
  }
  return crypt;
}

bool TlsCrypt::ComputeTag(std::span<const uint8_t> key, std::span<const uint8_t> header,
                          std::span<const uint8_t> body, uint8_t (&tag)[kTlsCryptTagSize]) const {
  const UniqueMacContext context(EVP_MAC_CTX_new(mac_.get()));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  size_t written = 0;
  const bool ok = context && EVP_MAC_init(context.get(), key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(context.get(), header.data(), header.size()) == 1 &&
                  EVP_MAC_update(context.get(), body.data(), body.size()) == 1 &&
                  EVP_MAC_final(context.get(), tag, &written, sizeof(tag)) == 1 &&
                  written == kTlsCryptTagSize;
  if (!ok) ERR_clear_error();
  return ok;
}

// Counter mode XORs a keystream, so the encrypt calls here also decrypt for Unwrap. AES takes a
// 16-byte IV, so only the first half of the 32-byte tag passed as iv is used.
bool TlsCrypt::ApplyCtr(std::span<const uint8_t> key, const uint8_t* iv,
                        std::span<const uint8_t> in, uint8_t* out) const {
  if (in.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  EVP_CIPHER_CTX* context = cipher_context_.get();
  int written = 0;
  int final_written = 0;
  uint8_t tail[EVP_MAX_BLOCK_LENGTH];  // a counter mode leaves nothing for the final step
  // Setting key and IV restarts the shared context, so nothing carries over from the last packet.
  // An empty input skips the update, and written stays 0 to match its size.
  const bool ok =
      EVP_EncryptInit_ex2(context, cipher_.get(), key.data(), iv, nullptr) == 1 &&
      (in.empty() ||
       EVP_EncryptUpdate(context, out, &written, in.data(), static_cast<int>(in.size())) == 1) &&
      EVP_EncryptFinal_ex(context, tail, &final_written) == 1 && final_written == 0 &&
      static_cast<size_t>(written) == in.size();
  if (!ok) ERR_clear_error();
  return ok;
}

// The body must not point into out, which may reallocate as it grows. On failure out is cut back
// to its old length and the packet id stays unspent.
bool TlsCrypt::Wrap(const ControlHeader& header, std::span<const uint8_t> body,
                    std::vector<uint8_t>& out) {
  if (counter_spent_) return false;
  const size_t start = out.size();
  AppendControlHeader(header, out);
  AppendU32(out, next_packet_id_);
  AppendU32(out, time_);
  uint8_t tag[kTlsCryptTagSize];
  if (!ComputeTag(send_hmac_key_, std::span(out).subspan(start, kTlsCryptHeaderSize), body, tag)) {
    out.resize(start);
    return false;
  }
  out.insert(out.end(), std::begin(tag), std::end(tag));
  const size_t ciphertext_at = out.size();
  out.resize(ciphertext_at + body.size());
  if (!ApplyCtr(send_cipher_key_, tag, body, out.data() + ciphertext_at)) {
    out.resize(start);
    return false;
  }
  // Appended last, so the wrapped key is neither covered by this packet's tag nor encrypted here.
  if (sends_wrapped_key_ && CarriesWrappedKey(header.opcode)) AppendBytes(out, wrapped_key_);
  // An id is never used twice under one time; past the last one this wrapper is done.
  if (next_packet_id_ == std::numeric_limits<uint32_t>::max()) {
    // The packet with id 0xFFFFFFFF still goes out and only the next Wrap fails; an increment
    // would bring the id round to 0.
    counter_spent_ = true;
  } else {
    ++next_packet_id_;
  }
  return true;
}

std::optional<UnwrappedControl> TlsCrypt::Unwrap(std::span<const uint8_t> packet,
                                                 std::vector<uint8_t>& body) {
  if (packet.size() < kTlsCryptMinPacketSize) return std::nullopt;
  const std::optional<ControlHeader> header = ParseControlHeader(packet);
  if (!header) return std::nullopt;
  UnwrappedControl result{*header, 0, 0};
  ByteReader reader(packet.subspan(kControlHeaderSize));
  std::span<const uint8_t> tag;
  if (!reader.ReadU32(result.packet_id) || !reader.ReadU32(result.time) ||
      !reader.ReadBytes(kTlsCryptTagSize, tag)) {
    return std::nullopt;
  }
  // Cheap refusal of replays before any cryptography; the window changes only after the tag.
  if (!replay_.Check(result.time, result.packet_id)) return std::nullopt;
  // May be empty: a packet of exactly kTlsCryptMinPacketSize carries no body, and its tag is still
  // checked.
  const std::span<const uint8_t> ciphertext = reader.Rest();
  body.resize(ciphertext.size());
  if (!ApplyCtr(receive_cipher_key_, tag.data(), ciphertext, body.data())) return std::nullopt;
  uint8_t expected[kTlsCryptTagSize];
  // Until this passes, the plaintext in body is unverified, so a mismatch clears it. CRYPTO_memcmp
  // takes the same time wherever the tags differ.
  if (!ComputeTag(receive_hmac_key_, packet.first(kTlsCryptHeaderSize), body, expected) ||
      CRYPTO_memcmp(expected, tag.data(), kTlsCryptTagSize) != 0) {
    body.clear();
    return std::nullopt;
  }
  // Recorded only now, so that a forged packet cannot use up an id the genuine one still needs.
  replay_.Accept(result.time, result.packet_id);
  return result;
}

}  // namespace kivovpn::ovpn
