/*
 * Signs a file by appending a detached CMS signature, its length and a magic marker to the
 * content. SignFile resolves the folder, reads the content without any earlier trailer, and has it
 * signed in memory. Only then does it write a temporary file beside the target and rename it over
 * the target. A failure before the rename therefore leaves the target as it was, and the temporary
 * file is removed. Failures travel back as an empty result or false, with the message in the
 * caller's error string.
 */
#include "tools/codesign/code_signer.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "windows/runner/platform/core/byte_source.h"
#include "windows/runner/platform/core/random.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/security/code_signature.h"

namespace kivovpn::codesign {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
// Memory that OpenSSL allocated for the encoding must go back through OPENSSL_free, not delete.
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// The limit also keeps the size within an int, which BIO_new_mem_buf takes as its length.
constexpr uint64_t kMaxSignedFileSize = 536870912;
// Detached keeps the content out of the CMS, binary stops OpenSSL from translating line endings,
// which would change the bytes being signed, and the last flag leaves out the S/MIME capabilities
// attribute.
constexpr int kCmsFlags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;

// Removes the temporary file unless the replacement went through.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    // The error code overload is used because a destructor must not throw. After Commit() the path
    // no longer names a temporary file, so nothing is removed.
    if (!committed_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  // A copy would remove the same path a second time.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

// Reads PEM certificates in file order until no further one can be read. An empty result means
// that the file could not be opened or gave no certificate, so callers check the count.
std::vector<CertPtr> ReadCertificates(const std::filesystem::path& path) {
  std::vector<CertPtr> certificates;
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return certificates;
  while (CertPtr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    certificates.push_back(std::move(cert));
  }
  ERR_clear_error();  // the end of the list is reported as an error
  return certificates;
}

KeyPtr ReadKey(const std::filesystem::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::optional<std::vector<uint8_t>> ReadContent(const std::filesystem::path& target,
                                                std::string& error) {
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  // The size and bytes are both read through this one open file, not by looking up the path again.
  const platform::HeldFile file =
      platform::HeldFile::Open(target, platform::HeldKind::kRegularFile, &failure);
  if (!file.IsOpen()) {
    error = failure == platform::HoldFailure::kLink
                ? "refusing to sign through a symbolic link: " + target.string()
                : "cannot open " + target.string() + " as a regular file";
    return std::nullopt;
  }
  platform::HeldFileStatus status;
  if (!file.Status(status) || status.size > kMaxSignedFileSize) {
    error = "cannot read " + target.string() + " (or it is larger than 512 MiB)";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(status.size));
  if (!file.ReadAt(0, bytes)) {
    error = "cannot read " + target.string();
    return std::nullopt;
  }
  platform::SignatureTrailer trailer;
  switch (platform::FindSignatureTrailer(platform::SpanByteSource(bytes), trailer)) {
    case platform::TrailerState::kAbsent:
      break;
    case platform::TrailerState::kPresent:
      // Cutting off the earlier trailer makes signing repeatable: a file with 1000 bytes of
      // content and a trailer is signed over the same 1000 bytes again.
      bytes.resize(trailer.content_size);
      break;
    case platform::TrailerState::kDamaged:
      error = "the signature trailer of " + target.string() + " is damaged";
      return std::nullopt;
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> SignContent(const std::vector<uint8_t>& content,
                                                const SigningMaterial& material,
                                                std::string& error) {
  const KeyPtr key = ReadKey(material.key);
  std::vector<CertPtr> certificate = ReadCertificates(material.certificate);
  // Exactly one certificate is accepted here, so that it is clear which one signs; intermediates
  // belong in the chain file.
  if (!key || certificate.size() != 1) {
    error = "cannot read the key or the single certificate";
    return std::nullopt;
  }
  // Checked before signing so that a mismatch gets its own message and not the general one below.
  if (X509_check_private_key(certificate[0].get(), key.get()) != 1) {
    error = "the key does not match the certificate";
    return std::nullopt;
  }
  std::vector<CertPtr> chain;
  // An empty path means no chain, but a path that is given must yield at least one certificate.
  if (!material.chain.empty()) {
    chain = ReadCertificates(material.chain);
    if (chain.empty()) {
      error = "cannot read the chain certificates";
      return std::nullopt;
    }
  }
  // CMS_PARTIAL leaves the structure open, so the signer with SHA-256 and the chain can be added
  // before CMS_final digests the content and signs.
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, kCmsFlags | CMS_PARTIAL));
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Each later step runs only while ok holds, so a failure anywhere, including a null cms or data,
  // ends in size 0 and one error message.
  bool ok = cms && data &&
            CMS_add1_signer(cms.get(), certificate[0].get(), key.get(), EVP_sha256(), kCmsFlags) !=
                nullptr;
  for (const CertPtr& cert : chain) ok = ok && CMS_add1_cert(cms.get(), cert.get()) == 1;
  ok = ok && CMS_final(cms.get(), data.get(), nullptr, kCmsFlags) == 1;
  unsigned char* encoded = nullptr;
  // With encoded null, OpenSSL allocates the buffer itself and returns its length; the pointer
  // below takes ownership before any return.
  const int size = ok ? i2d_CMS_ContentInfo(cms.get(), &encoded) : 0;
  const std::unique_ptr<unsigned char, OpenSslFree> owned(encoded);
  if (size <= 0 || static_cast<uint32_t>(size) > platform::kMaxSignatureSize) {
    error = "cannot make the signature";
    return std::nullopt;
  }
  return std::vector<uint8_t>(owned.get(), owned.get() + size);
}

std::string RandomSuffix() {
  std::array<uint8_t, 8> bytes{};
  if (!platform::SecureRandomBytes(bytes)) return "tmp";
  std::string text;
  constexpr char kDigits[] = "0123456789abcdef";
  for (const uint8_t b : bytes) {
    // Each byte gives two digits, high half first: 0xA7 becomes "a7". Eight bytes make 16
    // characters.
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace

bool SignFile(const std::filesystem::path& file, const SigningMaterial& material,
              std::string& error) {
  std::error_code fs_error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, fs_error);
  if (fs_error || !absolute.has_filename()) {
    error = "not a file path: " + file.string();
    return false;
  }
  // The folders on the way may be reached through links; the file itself may not.
  const std::filesystem::path folder = std::filesystem::canonical(absolute.parent_path(), fs_error);
  if (fs_error) {
    error = "cannot resolve the folder of " + file.string();
    return false;
  }
  // The file name is joined without being resolved, so that a link in the last place is still a
  // link when ReadContent opens it and can be refused.
  const std::filesystem::path target = folder / absolute.filename();

  const std::optional<std::vector<uint8_t>> content = ReadContent(target, error);
  if (!content) return false;
  const std::optional<std::vector<uint8_t>> signature = SignContent(*content, material, error);
  if (!signature) return false;

  // Read before the replacement, because the temporary file is created with default permissions.
  const auto permissions = std::filesystem::status(target, fs_error).permissions();
  if (fs_error) {
    error = "cannot read the permissions of " + target.string();
    return false;
  }
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system.
  TemporaryFile temporary(folder /
                          ("." + target.filename().string() + ".codesign-" + RandomSuffix()));
  {
    std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
    const uint32_t length = static_cast<uint32_t>(signature->size());
    // The length is stored lowest byte first on every machine: 0x1234 is written as 34 12 00 00.
    const std::array<char, 4> length_bytes = {
        static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
        static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
    out.write(reinterpret_cast<const char*>(content->data()),
              static_cast<std::streamsize>(content->size()));
    out.write(reinterpret_cast<const char*>(signature->data()),
              static_cast<std::streamsize>(signature->size()));
    out.write(length_bytes.data(), length_bytes.size());
    out.write(platform::kSignatureMagic.data(),
              static_cast<std::streamsize>(platform::kSignatureMagic.size()));
    // Closing flushes the buffer, so the check must come after it to catch a write that fails only
    // then, such as on a full disk.
    out.close();
    if (!out) {
      error = "cannot write " + temporary.path().string();
      return false;
    }
  }
  // Permissions are set before the rename, so the signed file never appears under its real name
  // without them.
  std::filesystem::permissions(temporary.path(), permissions, fs_error);
  if (!fs_error) std::filesystem::rename(temporary.path(), target, fs_error);
  if (fs_error) {
    error = "cannot replace " + target.string() + ": " + fs_error.message();
    return false;
  }
  // From here the temporary name is gone, and the destructor has nothing to remove.
  temporary.Commit();
  return true;
}

}  // namespace kivovpn::codesign
