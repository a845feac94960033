/*
 * Computes SHA-256 with OpenSSL's EVP functions, in pieces or in one call. HashFileSha256 feeds a
 * held file's chunks to a Sha256Digest and ends with Matches, which decodes the expected text and
 * compares it with the result. The flag ok_ links the steps: it is set once the context is ready
 * and cleared by a failed update or by finishing, after which nothing matches.
 */
#include "windows/runner/common/integrity/file_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/platform/core/lower_hex.h"

namespace kivovpn::integrity {
namespace {

constexpr size_t kChunkSize = 65536;
constexpr size_t kDigestSize = 32;

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Expects a character IsHex64 has accepted: whatever is not 0-9 or a-f is computed as A-F.
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

}  // namespace

struct Sha256Digest::Context {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> md{EVP_MD_CTX_new()};
};

Sha256Digest::Sha256Digest() : context_(std::make_unique<Context>()) {
  ok_ = context_->md && EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) == 1;
}

Sha256Digest::~Sha256Digest() = default;

bool Sha256Digest::Update(std::span<const uint8_t> bytes) {
  // Once ok_ is false the context is not touched again, which also covers a context that could not
  // be allocated.
  ok_ = ok_ && EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) == 1;
  return ok_;
}

bool Sha256Digest::Matches(std::string_view expected) {
  // A malformed text returns before the context is finished, so the digest can still be matched
  // against another one.
  if (!ok_ || !IsHex64(expected)) return false;
  ok_ = false;  // a context is finished once
  std::array<uint8_t, kDigestSize> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &digest_size) != 1 ||
      digest_size != kDigestSize) {
    return false;
  }
  std::array<uint8_t, kDigestSize> wanted{};
  for (size_t i = 0; i < kDigestSize; ++i) {
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167.
    wanted[i] =
        static_cast<uint8_t>(HexValue(expected[2 * i]) << 4 | HexValue(expected[2 * i + 1]));
  }
  // Compares all 32 bytes whatever the first difference, so timing reveals nothing.
  return CRYPTO_memcmp(digest.data(), wanted.data(), kDigestSize) == 0;
}

bool HashFileSha256(const platform::HeldFile& file, std::string_view expected) {
  if (!IsHex64(expected) || !file.IsOpen()) return false;
  Sha256Digest digest;
  std::vector<uint8_t> chunk(kChunkSize);
  uint64_t total = 0;
  for (;;) {
    // `total` is both the bytes hashed so far and the next offset, so a short read simply
    // continues where it stopped.
    const std::optional<size_t> got = file.ReadSome(total, chunk);
    if (!got) return false;
    if (*got == 0) break;
    total += *got;
    // Counted while reading, so a file that grows meanwhile is still stopped at the limit.
    if (total > kMaxCheckedFileSize) return false;
    if (!digest.Update(std::span(chunk).first(*got))) return false;
  }
  return total != 0 && digest.Matches(expected);
}

bool Sha256HexOfBuffer(std::span<const uint8_t> bytes, std::string& hex) {
  std::array<uint8_t, kDigestSize> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) !=
          1 ||
      digest_size != kDigestSize) {
    return false;
  }
  hex = platform::LowerHex(digest);
  return true;
}

}  // namespace kivovpn::integrity
