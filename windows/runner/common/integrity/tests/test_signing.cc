/*
 * Creates throwaway signing identities for the integrity tests. Constructing a signer makes a root
 * certificate and a signing certificate issued by it, and writes both, with the signing key, to a
 * folder. InstallAnchor then makes the root trusted under a test's system paths, and Sign hands
 * the key and certificate files to the code signing tool. Failures in the OpenSSL steps throw,
 * while a failed signing comes back as text.
 */
#include "windows/runner/common/integrity/tests/test_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tools/codesign/code_signer.h"

namespace kivovpn::integrity::test_signing {
namespace {

// These deleters let unique_ptr own C objects, so they are released also when Check throws
// halfway.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
  void operator()(FILE* p) const { std::fclose(p); }
};
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A certificate is valid from one hour before its creation until 24 hours after it; the hour back
// absorbs small clock differences.
constexpr long kValiditySeconds = 24L * 3600;
constexpr long kClockSlackSeconds = 3600;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test signing: ") + what);
}

// X509_add_ext stores a copy, so the extension made here must be freed in either case, and before
// the second Check, which may throw.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  Check(added == 1, "add extension");
}

// Without an issuer the certificate is self-signed: it names itself as issuer and is signed with
// its own key. The usage matters only for a certificate that is not a CA.
CertPtr MakeCertificate(const std::string& common_name, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuer_key, long serial, bool is_ca,
                        SignerUsage usage = SignerUsage::kCodeSigning) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kClockSlackSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("KivoVPN tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* const signer = issuer != nullptr ? issuer : cert.get();
  // For a self-signed certificate this copies its own subject, so the names above must be filled
  // in first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Must come before the extensions, because the "hash" key identifier below is computed from this
  // public key.
  Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  AddExtension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert.get(), signer, NID_key_usage,
               is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // With kNone the extension is left out altogether, which differs from naming a wrong purpose as
  // serverAuth does.
  if (!is_ca && usage != SignerUsage::kNone) {
    AddExtension(cert.get(), signer, NID_ext_key_usage,
                 usage == SignerUsage::kCodeSigning ? "codeSigning" : "serverAuth");
  }
  // Signing comes last because the signature covers everything set above. The call returns the
  // signature's size, hence the test for more than 0.
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::unique_ptr<FILE, FileClose> OpenForWriting(const std::filesystem::path& path, bool secret) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  Check(file != nullptr, "open output");
  // Set explicitly so that the result does not depend on the umask, and while the file is still
  // empty, so a key is written only after its mode is narrowed to the owner.
  std::filesystem::permissions(
      path, secret ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                   : std::filesystem::perms(0644));
  return file;
}

void WriteCertificate(const std::filesystem::path& path, X509* cert) {
  auto file = OpenForWriting(path, false);
  Check(PEM_write_X509(file.get(), cert) == 1, "write certificate");
}

void WriteKey(const std::filesystem::path& path, EVP_PKEY* key) {
  auto file = OpenForWriting(path, true);
  Check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
}

CertPtr ReadCertificate(const std::filesystem::path& path) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  Check(file != nullptr, "open certificate");
  CertPtr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "read certificate");
  return cert;
}

}  // namespace

// File names start with the signer's name, so Alpha and Beta can share one folder, while a second
// signer of the same name there would overwrite the first one's files.
TestSigner::TestSigner(const std::filesystem::path& folder, std::string_view name,
                       SignerUsage usage)
    : name_(name),
      ca_certificate_(folder / (name_ + "-ca.pem")),
      key_(folder / (name_ + "-key.pem")),
      certificate_(folder / (name_ + "-cert.pem")) {
  std::filesystem::create_directories(folder);
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(ca_key && key, "key generation");
  // The root's key is never written to disk and is gone when the constructor ends, so nothing more
  // can be issued under this root afterwards.
  const CertPtr ca = MakeCertificate(name_ + " Root CA", ca_key.get(), nullptr, nullptr, 1, true);
  const CertPtr cert =
      MakeCertificate(name_ + " Code Signing", key.get(), ca.get(), ca_key.get(), 2, false, usage);
  WriteCertificate(ca_certificate_, ca.get());
  WriteCertificate(certificate_, cert.get());
  WriteKey(key_, key.get());
}

void TestSigner::InstallAnchor(const platform::SystemPaths& paths) const {
  const std::filesystem::path folder = paths.TrustAnchors();
  std::filesystem::create_directories(folder);
  // Walks from the anchors' folder up to the root, leaving the root itself alone, because anchors
  // under a folder that anyone may change do not count. The has_relative_path test ends the walk
  // at "/" if the root is not met on the way.
  for (std::filesystem::path p = folder; p != paths.Root() && p.has_relative_path();
       p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  const std::filesystem::path anchor = folder / (name_ + ".pem");
  std::filesystem::copy_file(ca_certificate_, anchor,
                             std::filesystem::copy_options::overwrite_existing);
  // Anchors that anyone may change do not count either, so the mode is fixed whatever the copied
  // file had.
  std::filesystem::permissions(anchor, std::filesystem::perms(0644));
}

std::string TestSigner::Sign(const std::filesystem::path& file) const {
  std::string error;
  // The chain stays empty because the root issued the signing certificate directly, with no
  // intermediate between them.
  codesign::SignFile(
      file, codesign::SigningMaterial{.key = key_, .certificate = certificate_, .chain = {}},
      error);
  return error;
}

std::vector<uint8_t> TestSigner::SignerSubject() const {
  const CertPtr cert = ReadCertificate(certificate_);
  unsigned char* encoded = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer for the DER-encoded name itself and leaves
  // the caller to free it. It is owned before the size is checked, so a throw does not leak it.
  const int size = i2d_X509_NAME(X509_get_subject_name(cert.get()), &encoded);
  const std::unique_ptr<unsigned char, OpenSslFree> owned(encoded);
  Check(size > 0, "subject");
  return std::vector<uint8_t>(owned.get(), owned.get() + size);
}

}  // namespace kivovpn::integrity::test_signing
