/*
 * Runs AEAD sealing or opening for one direction over a single reused OpenSSL context. Create
 * loads the key once; each Seal or Open then goes through Start, which sets the nonce and feeds in
 * the AAD and the text, and Finish, which closes the operation. Every packet changes the context,
 * so calls on one object must not overlap.
 */
#include "windows/runner/ovpn/data_direction_context.h"

#include <openssl/err.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::ovpn {
namespace {

// EVP_CipherUpdate takes its lengths as int; a larger size_t would be mangled by the cast, so
// Start refuses it first.
bool FitsInt(size_t size) { return size <= static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::unique_ptr<DataDirectionContext> DataDirectionContext::Create(
    const DataChannelCipher& cipher, const DataChannelDirectionKey& key, DataDirection direction) {
  if (key.cipher_key.size() != cipher.key_size() || key.implicit_iv.size() != kImplicitIvSize) {
    return nullptr;
  }
  UniqueCipherContext context(EVP_CIPHER_CTX_new());
  const int encrypt = direction == DataDirection::kSeal ? 1 : 0;
  // The key is set without a nonce, which differs for each packet and is supplied in Start.
  if (!context || EVP_CipherInit_ex2(context.get(), cipher.evp(), key.cipher_key.data(), nullptr,
                                     encrypt, nullptr) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<DataDirectionContext> made(
      new DataDirectionContext(std::move(context), direction));
  std::copy(key.implicit_iv.begin(), key.implicit_iv.end(), made->implicit_iv_.begin());
  return made;
}

DataDirectionContext::~DataDirectionContext() {
  // A std::array does not clear itself, so without this the IV would linger in freed memory.
  platform::WipeBytes(implicit_iv_);
}

// The 4-byte packet id and the 8-byte implicit IV fill the 12-byte nonce exactly. The IV is fixed
// for the key, so a repeated packet id means a repeated nonce, which breaks an AEAD cipher;
// callers that seal must never reuse an id.
DataDirectionContext::Nonce DataDirectionContext::MakeNonce(
    std::span<const uint8_t, kPacketIdSize> packet_id) const {
  Nonce nonce{};
  std::copy(packet_id.begin(), packet_id.end(), nonce.begin());
  std::copy(implicit_iv_.begin(), implicit_iv_.end(), nonce.begin() + kPacketIdSize);
  return nonce;
}

// The && chain fixes the order OpenSSL needs: nonce, AAD, then text. The null output pointer is
// what marks the first update as AAD. On failure `written` is 0, though `out` may already have
// been changed.
bool DataDirectionContext::Start(std::span<const uint8_t, kPacketIdSize> packet_id,
                                 std::span<const uint8_t> aad, std::span<const uint8_t> in,
                                 uint8_t* out, size_t& written) {
  const Nonce nonce = MakeNonce(packet_id);
  EVP_CIPHER_CTX* context = context_.get();
  int aad_written = 0;
  int text_written = 0;
  // The key stays; only the nonce is set (-1 keeps the context's direction).
  const bool ok =
      FitsInt(in.size()) && FitsInt(aad.size()) &&
      EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), -1, nullptr) == 1 &&
      EVP_CipherUpdate(context, nullptr, &aad_written, aad.data(), static_cast<int>(aad.size())) ==
          1 &&
      EVP_CipherUpdate(context, out, &text_written, in.data(), static_cast<int>(in.size())) == 1;
  written = ok ? static_cast<size_t>(text_written) : 0;
  return ok;
}

bool DataDirectionContext::Finish(uint8_t* out, size_t written, size_t expected) {
  int final_written = 0;
  return EVP_CipherFinal_ex(context_.get(), out + written, &final_written) == 1 &&
         written + static_cast<size_t>(final_written) == expected;
}

bool DataDirectionContext::Seal(std::span<const uint8_t, kPacketIdSize> packet_id,
                                std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                                uint8_t* ciphertext, std::span<uint8_t, kDataChannelTagSize> tag) {
  if (direction_ != DataDirection::kSeal) return false;
  size_t written = 0;
  // The tag can be read only after Finish, because the final call is what computes it.
  const bool ok = Start(packet_id, aad, plaintext, ciphertext, written) &&
                  Finish(ciphertext, written, plaintext.size()) &&
                  EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_AEAD_GET_TAG,
                                      static_cast<int>(tag.size()), tag.data()) == 1;
  // OpenSSL's error queue belongs to the thread; an entry left behind could be taken for the
  // failure of a later, unrelated call.
  if (!ok) ERR_clear_error();
  return ok;
}

bool DataDirectionContext::Open(std::span<const uint8_t, kPacketIdSize> packet_id,
                                std::span<const uint8_t> aad,
                                std::span<const uint8_t, kDataChannelTagSize> tag,
                                std::span<const uint8_t> ciphertext, uint8_t* plaintext) {
  if (direction_ != DataDirection::kOpen) return false;
  // Copied before decrypting: in place, the tag may sit where the plaintext is written.
  std::array<uint8_t, kDataChannelTagSize> expected_tag;
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  size_t written = 0;
  // The tag has to be set before Finish, whose final call compares it. Start has by then already
  // written the plaintext, so false means that output must be discarded.
  const bool ok = Start(packet_id, aad, ciphertext, plaintext, written) &&
                  EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_AEAD_SET_TAG,
                                      static_cast<int>(expected_tag.size()),
                                      expected_tag.data()) == 1 &&
                  Finish(plaintext, written, ciphertext.size());
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace kivovpn::ovpn
