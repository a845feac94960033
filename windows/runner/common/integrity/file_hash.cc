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

uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

}  // namespace

bool HashFileSha256(const platform::HeldFile& file, std::string_view expected) {
  if (!IsHex64(expected) || !file.IsOpen()) return false;
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
  std::vector<uint8_t> chunk(kChunkSize);
  uint64_t total = 0;
  for (;;) {
    const std::optional<size_t> got = file.ReadSome(total, chunk);
    if (!got) return false;
    if (*got == 0) break;
    total += *got;
    if (total > kMaxCheckedFileSize) return false;
    if (EVP_DigestUpdate(context.get(), chunk.data(), *got) != 1) return false;
  }
  if (total == 0) return false;
  std::array<uint8_t, kDigestSize> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size) != 1 ||
      digest_size != kDigestSize) {
    return false;
  }
  std::array<uint8_t, kDigestSize> wanted{};
  for (size_t i = 0; i < kDigestSize; ++i) {
    wanted[i] =
        static_cast<uint8_t>(HexValue(expected[2 * i]) << 4 | HexValue(expected[2 * i + 1]));
  }
  // Compares all 32 bytes whatever the first difference, so timing reveals nothing.
  return CRYPTO_memcmp(digest.data(), wanted.data(), kDigestSize) == 0;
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
