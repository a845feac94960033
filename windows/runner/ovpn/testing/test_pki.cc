/*
 * Builds keys, certificates, requests and revocation lists in memory with OpenSSL and hands them
 * out as PEM text. Create must come first: it makes two self-signed CAs and a server certificate
 * under the trusted one. Client certificates then go through IssueForRequest, also for
 * IssueClient, which makes a key and a request and passes the request on. MakeCertificate fills in
 * and signs certificates of every role, and the extension table it is given decides the role. One
 * serial counter serves both CAs, so no two certificates of a PKI share a serial.
 */
#include "windows/runner/ovpn/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <vector>

#include "windows/runner/ovpn/testing/x509_owners.h"

namespace kivovpn::ovpn::testing {
namespace {

// Valid from a minute ago (no clock edge) for a day, far beyond any test.
constexpr long kNotBeforeSeconds = -60;
constexpr long kLifetimeSeconds = 24 * 60 * 60;

// One extension in the text syntax of OpenSSL's configuration files, which X509V3_EXT_conf_nid
// parses; a leading "critical," marks the extension critical.
struct Extension {
  int nid;
  const char* value;
};
constexpr Extension kCaExtensions[] = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};
// The authority key identifier is read from the issuer's subject key identifier, and "always"
// makes a missing one an error. So the CA table must keep its own identifier entry, or nothing
// could be issued under that CA.
constexpr Extension kServerExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature,keyAgreement"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};
constexpr Extension kClientExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "clientAuth"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

// Adds the oldest entry of OpenSSL's error queue, usually the root cause, and drops the rest so
// that a later failure does not report a stale reason. With an empty queue the text is `what`
// alone.
std::string OpenSslError(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

UniqueName NameWithCommonName(std::string_view common_name) {
  UniqueName name(X509_NAME_new());
  const std::string cn(common_name);
  // A length of -1 makes OpenSSL look for the terminating zero, which a string_view need not have;
  // hence the copy in `cn`.
  if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn.c_str()),
                                          -1, -1, 0) != 1) {
    // OpenSSL holds a common name to between 1 and 64 characters, so an empty or longer one ends
    // here too, and callers must check for null.
    return nullptr;
  }
  return name;
}

// Text is std::string for public objects and SecretText for keys, so a key's PEM goes straight
// into memory that is wiped. `write` must return 1 on success, as the PEM_write_bio functions do.
template <typename Text, typename Write>
bool ToPem(Text& text, Write write) {
  // Secure-heap memory is cleared when the BIO goes, so a key's PEM leaves no copy behind.
  UniqueBio bio(BIO_new(BIO_s_secmem()));
  if (!bio || write(bio.get()) != 1) return false;
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text has to be copied out before the BIO is
  // freed at return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0) return false;
  text.assign(data, static_cast<size_t>(size));
  return true;
}

// A certificate of `subject` for `key`, signed by the issuer (itself when issuer is null).
UniqueX509 MakeCertificate(const X509_NAME* subject, EVP_PKEY* key, uint64_t serial,
                           X509* issuer, EVP_PKEY* issuer_key,
                           std::span<const Extension> extensions) {
  UniqueX509 certificate(X509_new());
  // The public key has to be set before the extensions are made, because the "hash" key identifier
  // is computed from it.
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), kNotBeforeSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kLifetimeSeconds) == nullptr ||
      X509_set_subject_name(certificate.get(), subject) != 1 ||
      X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer)
                                                                : subject) != 1 ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    return nullptr;
  }
  X509V3_CTX context;
  // A self-signed certificate stands as its own issuer here; otherwise the issuer supplies the
  // authority key identifier.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate.get(), certificate.get(),
                 nullptr, nullptr, 0);
  for (const auto& e : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, e.nid, e.value);
    if (extension == nullptr) return nullptr;
    // X509_add_ext stores a copy, so the original is freed whether or not the call worked.
    const int added = X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) return nullptr;
  }
  // Signing comes last because the signature covers every field and extension above. X509_sign
  // returns the signature's size, not 1, so failure is zero or less.
  if (X509_sign(certificate.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return certificate;
}

bool CertificatePem(X509* certificate, std::string& pem) {
  return ToPem(pem, [certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

bool KeyPem(EVP_PKEY* key, SecretText& pem) {
  // No cipher and no passphrase are given, so the PEM holds the key unencrypted and can be loaded
  // without a prompt.
  return ToPem(pem, [key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

UniqueKey NewKey() { return UniqueKey(EVP_EC_gen("P-256")); }

UniqueRequest ReadRequest(std::string_view request_pem) {
  // The BIO reads the caller's bytes in place and takes an explicit length, so the text needs no
  // terminating zero.
  UniqueBio bio(BIO_new_mem_buf(request_pem.data(), static_cast<int>(request_pem.size())));
  return UniqueRequest(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr)
                           : nullptr);
}

}  // namespace

// Only reads the name; the request's signature is not checked here but in IssueForRequest.
std::optional<std::string> RequestCommonName(std::string_view request_pem, std::string& error) {
  const UniqueRequest request = ReadRequest(request_pem);
  if (!request) {
    error = OpenSslError("not a certificate request");
    return std::nullopt;
  }
  const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  // Starting from -1 searches the whole subject, so the first common name counts if there are
  // several. A negative result means there is none.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  const ASN1_STRING* value =
      index < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (value == nullptr) {
    error = "the certificate request names no common name";
    return std::nullopt;
  }
  // The length comes from the ASN.1 value, so the bytes are returned as encoded, even with a zero
  // among them.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

std::unique_ptr<TestPki> TestPki::Create(std::string_view server_name, std::string& error) {
  std::unique_ptr<TestPki> pki(new TestPki());
  // Both CAs pass through the same steps. The counter starts at 1, so the trusted CA gets serial
  // 1, the unrelated one 2, the server 3 and the first client 4.
  for (auto [authority, name] : {std::pair{&pki->trusted_, "KivoVPN Test CA"},
                                 std::pair{&pki->unrelated_, "Unrelated Test CA"}}) {
    authority->key = NewKey();
    const UniqueName subject = NameWithCommonName(name);
    if (!authority->key || !subject) {
      error = OpenSslError("cannot make a CA key");
      return nullptr;
    }
    // A null issuer together with the CA's own key makes the certificate self-signed.
    authority->certificate = MakeCertificate(subject.get(), authority->key.get(),
                                             pki->next_serial_++, nullptr, authority->key.get(),
                                             kCaExtensions);
    if (!authority->certificate ||
        !CertificatePem(authority->certificate.get(), authority->certificate_pem)) {
      error = OpenSslError("cannot make a CA certificate");
      return nullptr;
    }
  }
  const UniqueKey server_key = NewKey();
  const UniqueName server_subject = NameWithCommonName(server_name);
  if (!server_key || !server_subject) {
    error = OpenSslError("cannot make the server key");
    return nullptr;
  }
  // Needs the trusted CA's certificate and key, so it must follow the loop. The key object itself
  // goes at return; only its PEM stays in the PKI.
  const UniqueX509 server = MakeCertificate(
      server_subject.get(), server_key.get(), pki->next_serial_++,
      pki->trusted_.certificate.get(), pki->trusted_.key.get(), kServerExtensions);
  if (!server || !CertificatePem(server.get(), pki->server_certificate_pem_) ||
      !KeyPem(server_key.get(), pki->server_key_pem_)) {
    error = OpenSslError("cannot make the server certificate");
    return nullptr;
  }
  return pki;
}

std::optional<TestClientIdentity> TestPki::IssueClient(std::string_view common_name,
                                                       Issuer issuer, std::string& error) {
  TestClientIdentity identity;
  identity.common_name = common_name;
  const UniqueKey key = NewKey();
  const UniqueName subject = NameWithCommonName(common_name);
  UniqueRequest request(X509_REQ_new());
  // Subject and key are set before signing, since the request's signature covers both. The chain
  // stops at the first failure, and the partly filled identity is then dropped.
  if (!key || !subject || !request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
      X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0 ||
      !KeyPem(key.get(), identity.key_pem) ||
      !ToPem(identity.request_pem,
             [&request](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()); })) {
    error = OpenSslError("cannot make a client key and request");
    return std::nullopt;
  }
  // Issued from the PEM just written, so this identity takes the same checks as a request from
  // outside; the call also fills in the serial.
  auto certificate = IssueForRequest(identity.request_pem, issuer, identity.serial, error);
  if (!certificate) return std::nullopt;
  identity.certificate_pem = std::move(*certificate);
  return identity;
}

std::optional<std::string> TestPki::IssueForRequest(std::string_view request_pem, Issuer issuer,
                                                    uint64_t& serial, std::string& error) {
  const UniqueRequest request = ReadRequest(request_pem);
  if (!request) {
    error = OpenSslError("not a certificate request");
    return std::nullopt;
  }
  // The key is borrowed from the request, so the request must live until the certificate is made.
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  // The request is signed with the key it names, so this check shows that the requester holds the
  // private half.
  if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) {
    error = OpenSslError("the certificate request's signature does not verify");
    return std::nullopt;
  }
  Authority& authority = AuthorityOf(issuer);
  // Taken before the certificate is made, so a failure further down leaves a gap in the serials
  // but never a repeat.
  serial = next_serial_++;
  // Only the subject and key come from the request. Extensions it asks for are ignored, so it
  // cannot obtain another role than client.
  const UniqueX509 certificate =
      MakeCertificate(X509_REQ_get_subject_name(request.get()), key, serial,
                      authority.certificate.get(), authority.key.get(), kClientExtensions);
  std::string pem;
  if (!certificate || !CertificatePem(certificate.get(), pem)) {
    error = OpenSslError("cannot issue the client certificate");
    return std::nullopt;
  }
  return pem;
}

// Each call builds a complete list from its argument alone: serials from earlier calls are not
// carried over, and a serial need not belong to an issued certificate.
std::optional<std::string> TestPki::RevocationList(std::span<const uint64_t> revoked_serials,
                                                   std::string& error) const {
  UniqueCrl crl(X509_CRL_new());
  // Given null, X509_gmtime_adj allocates a new time. This one lies a minute back, so the list is
  // already valid when it is read, and it also dates each revocation.
  UniqueTime now(X509_gmtime_adj(nullptr, kNotBeforeSeconds));
  UniqueTime next(X509_gmtime_adj(nullptr, kLifetimeSeconds));
  if (!crl || !now || !next || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(trusted_.certificate.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), now.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1) {
    error = OpenSslError("cannot make a CRL");
    return std::nullopt;
  }
  for (const uint64_t serial : revoked_serials) {
    UniqueRevoked entry(X509_REVOKED_new());
    UniqueInteger number(ASN1_INTEGER_new());
    // X509_CRL_add0_revoked takes over the entry only when it succeeds, so the owner keeps it
    // until the whole chain has passed and frees it on failure.
    if (!entry || !number || ASN1_INTEGER_set_uint64(number.get(), serial) != 1 ||
        X509_REVOKED_set_serialNumber(entry.get(), number.get()) != 1 ||
        X509_REVOKED_set_revocationDate(entry.get(), now.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry.get()) != 1) {
      error = OpenSslError("cannot add a CRL entry");
      return std::nullopt;
    }
    entry.release();  // the CRL owns it now
  }
  std::string pem;
  // Sorting puts the entries in serial order and must come before signing, because the signature
  // covers the list as it stands.
  if (X509_CRL_sort(crl.get()) != 1 ||
      X509_CRL_sign(crl.get(), trusted_.key.get(), EVP_sha256()) <= 0 ||
      !ToPem(pem, [&crl](BIO* bio) { return PEM_write_bio_X509_CRL(bio, crl.get()); })) {
    error = OpenSslError("cannot sign the CRL");
    return std::nullopt;
  }
  return pem;
}

}  // namespace kivovpn::ovpn::testing
