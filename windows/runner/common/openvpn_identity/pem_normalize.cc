/*
 * Checks PEM text with ParsePemBlocks, then has OpenSSL parse the blocks and write them again, so
 * that later users meet one uniform form. Certificates and the private key take this round trip;
 * the tls-crypt-v2 client key stops after the block check. The OpenSSL error queue is cleared on
 * failed round trips so that nothing stale reaches a later call.
 */
#include "windows/runner/common/openvpn_identity/pem_normalize.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

#include "windows/runner/common/openvpn_identity/openssl_handles.h"

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;

constexpr std::string_view kCertificateLabel = "CERTIFICATE";
// Matches unencrypted PKCS#8 only: "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" blocks are refused
// before OpenSSL sees them.
constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";
constexpr std::string_view kTlsCryptV2ClientKeyLabel = "OpenVPN tls-crypt-v2 client key";

}  // namespace

bool NormalizeCertificatePem(std::span<const uint8_t> text, PemBlockCount count,
                             SecretBytes& normalized) {
  // `text` must not be a view of `normalized`, which is emptied before `text` is read.
  normalized.clear();
  std::vector<SecretBytes> blocks;
  bool read = ParsePemBlocks(text, kCertificateLabel, kMaxCertificatePemSize, count, blocks);
  for (const SecretBytes& block : blocks) {
    // One bad block ends the work; output from earlier blocks is cleared below.
    if (!read) break;
    const BioPtr in = ReadBio(block);
    const X509Ptr certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
    const BioPtr out = SecureWriteBio();
    read = certificate && out && PEM_write_bio_X509(out.get(), certificate.get()) == 1;
    if (read) AppendBioContents(out.get(), normalized);
  }
  if (!read || normalized.empty()) {
    ERR_clear_error();
    normalized.clear();
    return false;
  }
  return true;
}

bool NormalizePrivateKeyPem(SecretBytes& text) {
  std::vector<SecretBytes> blocks;
  if (!ParsePemBlocks(text, kPrivateKeyLabel, kMaxPrivateKeyPemSize, PemBlockCount::kOne,
                      blocks)) {
    return false;
  }
  // The block is a copy, so `text` can stay untouched until the rewrite has succeeded.
  const BioPtr in = ReadBio(blocks.front());
  const PkeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  const BioPtr out = SecureWriteBio();
  SecretBytes rewritten;
  // The null cipher means the key is written unencrypted, hence the BIO that zeroes its buffer.
  if (!key || !out ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    ERR_clear_error();
    return false;
  }
  AppendBioContents(out.get(), rewritten);
  if (rewritten.empty()) return false;
  text = std::move(rewritten);  // the old text's block is zeroed as it is let go
  return true;
}

bool NormalizeTlsCryptV2ClientKey(std::span<const uint8_t> text, SecretBytes& normalized) {
  normalized.clear();
  std::vector<SecretBytes> blocks;
  if (!ParsePemBlocks(text, kTlsCryptV2ClientKeyLabel, kMaxTlsCryptV2KeyPemSize,
                      PemBlockCount::kOne, blocks)) {
    return false;
  }
  // A successful parse with kOne leaves exactly one block, so front() is valid.
  normalized = std::move(blocks.front());
  return true;
}

}  // namespace kivovpn::openvpn
