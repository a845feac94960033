/*
 * Builds a shared SSL_CTX from PEM text and runs one TLS client over a pair of memory BIOs, so
 * nothing here touches a socket. The context must outlive its clients, since each keeps a
 * reference to its policy. Received bytes go in through Feed, Handshake or ReadRecord consumes
 * them, and DrainOutput collects what OpenSSL wrote in reply. Certificate checks run inside
 * Handshake through VerifyCallback, which records a refusal in error_. OpenSSL's error queue
 * belongs to the whole thread, so the helpers that build error text also empty it.
 */
#include "windows/runner/ovpn/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

namespace kivovpn::ovpn {
namespace {

using UniqueX509 = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;

constexpr char kKeyMaterialLabel[] = "EXPORTER-OpenVPN-datakeys";

// The BIO reads the caller's memory without copying it, so the bytes must outlive it. Its length
// is an int, hence the limit before the cast.
UniqueBio MemoryBio(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return UniqueBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// An encrypted key has no one to ask for its passphrase here: refuse instead of prompting.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Collects certificates in text order until the reader finds no further one it can parse. An empty
// result covers empty text, text without a certificate and a broken first block alike.
std::vector<UniqueX509> ReadCertificates(std::string_view pem) {
  std::vector<UniqueX509> certificates;
  const UniqueBio bio = MemoryBio(Bytes(pem));
  if (!bio) return certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    certificates.emplace_back(certificate);
  }
  // The reader ends every list with a "no start line" error.
  ERR_clear_error();
  return certificates;
}

std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

ControlError ConfigError(std::string text) {
  ERR_clear_error();
  return {ControlErrorKind::kConfig, std::move(text)};
}

}  // namespace

std::string CertificateCommonName(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return {};
  int index = -1;
  // Each search resumes after the index it is given, so -1 starts at the first entry. With common
  // names at entries 1 and 3 the calls give 1, 3 and then a negative value, which leaves last at
  // 3.
  int last = -1;
  while ((index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0) last = index;
  if (last < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, data);
  if (size < 0) {
    ERR_clear_error();
    return {};
  }
  // Built with the explicit size so that an embedded NUL survives for the test below; a C string
  // copy would stop at it and hide the rest.
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(size));
  OPENSSL_free(utf8);
  if (name.find('\0') != std::string::npos) return {};
  return name;
}

std::unique_ptr<TlsClientContext> TlsClientContext::Create(std::string_view ca_pem,
                                                           std::string_view cert_pem,
                                                           std::span<const uint8_t> key_pem,
                                                           TlsVersionMin min_version,
                                                           TlsPeerPolicy policy,
                                                           ControlError& error) {
  std::unique_ptr<TlsClientContext> result(new TlsClientContext());
  result->policy_ = std::move(policy);
  result->context_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* context = result->context_.get();
  if (context == nullptr) {
    error = {ControlErrorKind::kInternal, "TLS context: " + OpenSslReason()};
    return nullptr;
  }
  const int version = min_version == TlsVersionMin::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(context, version);
  // The server neither issues nor takes tickets; every key state is a full handshake.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &TlsClient::VerifyCallback);

  const std::vector<UniqueX509> authorities = ReadCertificates(ca_pem);
  if (authorities.empty()) {
    error = ConfigError("CA certificate unreadable (PEM)");
    return nullptr;
  }
  // The store belongs to the context and takes its own reference to each certificate, so the
  // vector can release its references when Create returns.
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const UniqueX509& authority : authorities) {
    if (X509_STORE_add_cert(store, authority.get()) != 1) {
      error = ConfigError("CA certificate not usable");
      return nullptr;
    }
  }
  // Order in the text matters: the first certificate is the client's own, the one the private key
  // must match, and those after it become its chain.
  const std::vector<UniqueX509> chain = ReadCertificates(cert_pem);
  if (chain.empty() || SSL_CTX_use_certificate(context, chain.front().get()) != 1) {
    error = ConfigError("client certificate unreadable (PEM)");
    return nullptr;
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(context, chain[i].get()) != 1) {
      error = ConfigError("client certificate chain not usable");
      return nullptr;
    }
  }
  const UniqueBio key_bio = MemoryBio(key_pem);
  const UniquePkey key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase,
                                                         nullptr)
                               : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    error = ConfigError("private key unreadable (PEM)");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    error = ConfigError("private key does not match the certificate");
    return nullptr;
  }
  return result;
}

std::unique_ptr<TlsClient> TlsClient::Create(const TlsClientContext& context,
                                             ControlError& error) {
  std::unique_ptr<TlsClient> client(new TlsClient(context.policy()));
  client->ssl_.reset(SSL_new(context.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Until SSL_set_bio runs the two BIOs have no owner, so a failure here frees them by hand;
  // BIO_free accepts null.
  if (!client->ssl_ || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    error = {ControlErrorKind::kInternal, "TLS session: " + OpenSslReason()};
    return nullptr;
  }
  // An empty input means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(client->ssl_.get(), in, out);
  client->network_in_ = in;
  client->network_out_ = out;
  // VerifyCallback gets this raw pointer back during the handshake. It stays valid because the
  // client lives on the heap and cannot be copied or moved.
  SSL_set_app_data(client->ssl_.get(), client.get());
  SSL_set_connect_state(client->ssl_.get());
  return client;
}

// OpenSSL calls this from the CA end of the chain down to the server's certificate at depth 0, and
// also for problems it finds. A failed built-in check is never overruled, and the policy is
// applied only at depth 0, once that certificate has passed.
int TlsClient::VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsClient* self = ssl ? static_cast<TlsClient*>(SSL_get_app_data(ssl)) : nullptr;
  if (self == nullptr) return 0;
  const int depth = X509_STORE_CTX_get_error_depth(store);
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (preverify_ok != 1) {
    const int code = X509_STORE_CTX_get_error(store);
    const std::string subject = certificate ? CertificateCommonName(certificate) : std::string();
    self->error_ = {ControlErrorKind::kCertificateVerify,
                    "VERIFY ERROR: depth=" + std::to_string(depth) + ", error=" +
                        X509_verify_cert_error_string(code) + ": CN=" + subject};
    return 0;
  }
  if (depth != 0) return 1;
  return self->CheckPeer(certificate) ? 1 : 0;
}

bool TlsClient::CheckPeer(X509* certificate) {
  peer_common_name_ = CertificateCommonName(certificate);
  if (policy_.require_server_purpose) {
    const uint32_t flags = X509_get_extension_flags(certificate);
    // remote-cert-tls server: a key usage extension must be present (any value) and the
    // extended key usage must name TLS web server authentication.
    if ((flags & EXFLAG_KUSAGE) == 0) {
      error_ = {ControlErrorKind::kRemoteCertTls,
                "VERIFY KU ERROR: server certificate has no key usage extension"};
      return false;
    }
    // The flag is tested first because X509_get_extended_key_usage returns all bits set for a
    // certificate without the extension, and that would pass the server bit test.
    if ((flags & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(certificate) & XKU_SSL_SERVER) == 0) {
      error_ = {ControlErrorKind::kRemoteCertTls,
                "VERIFY EKU ERROR: server certificate lacks TLS Web Server Authentication"};
      return false;
    }
  }
  if (!policy_.verify_name.empty()) {
    // kName needs the whole name, while another type takes verify_name as a prefix: with
    // verify_name "vpn", a server named "vpn-2" fails the first and passes the second.
    const bool matches = policy_.verify_type == X509NameType::kName
                             ? peer_common_name_ == policy_.verify_name
                             : peer_common_name_.starts_with(policy_.verify_name);
    if (peer_common_name_.empty() || !matches) {
      error_ = {ControlErrorKind::kX509NameMismatch,
                "VERIFY X509NAME ERROR: CN=" + peer_common_name_ + ", must be " +
                    policy_.verify_name};
      return false;
    }
  }
  return true;
}

bool TlsClient::Feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  return BIO_write(network_in_, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

void TlsClient::FailFromOpenSsl(std::string_view what) {
  // Fetched before the test below so that the error queue is emptied even when the recorded reason
  // is kept.
  const std::string reason = OpenSslReason();
  // A reason the verify callback recorded is the real one; OpenSSL's only echoes it.
  if (error_.kind != ControlErrorKind::kNone) return;
  error_ = {ControlErrorKind::kTlsHandshake,
            std::string(what) + (reason.empty() ? std::string() : ": " + reason)};
}

// Call again after each Feed while it returns kInProgress, and drain the output after each call.
// The first call needs no input: it writes the ClientHello. A failure is final, because error_ is
// never reset.
TlsStep TlsClient::Handshake() {
  if (error_.kind != ControlErrorKind::kNone) return TlsStep::kFailed;
  if (SSL_is_init_finished(ssl_.get())) return TlsStep::kEstablished;
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return TlsStep::kEstablished;
  const int code = SSL_get_error(ssl_.get(), result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return TlsStep::kInProgress;
  FailFromOpenSsl("TLS handshake failed");
  return TlsStep::kFailed;
}

TlsRead TlsClient::ReadRecord(platform::SecretBytes& out) {
  // 16 KB is the largest plaintext a TLS record may carry, so one read has room for a whole
  // record. One Feed can bring several records, so callers repeat this until kNone.
  out.assign(16 * 1024, 0);
  const int result = SSL_read(ssl_.get(), out.data(), static_cast<int>(out.size()));
  if (result > 0) {
    out.resize(static_cast<size_t>(result));
    return TlsRead::kRecord;
  }
  out.clear();
  const int code = SSL_get_error(ssl_.get(), result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return TlsRead::kNone;
  FailFromOpenSsl(code == SSL_ERROR_ZERO_RETURN ? "TLS connection closed by the server"
                                                : "TLS error");
  return TlsRead::kFailed;
}

// The output BIO grows in memory, so a full write is the normal outcome and a shorter one counts
// as failure. The ciphertext waits there for DrainOutput.
bool TlsClient::Write(std::span<const uint8_t> plaintext) {
  if (plaintext.empty() || plaintext.size() > static_cast<size_t>(INT_MAX)) return false;
  const int result = SSL_write(ssl_.get(), plaintext.data(), static_cast<int>(plaintext.size()));
  if (result != static_cast<int>(plaintext.size())) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void TlsClient::DrainOutput(std::vector<uint8_t>& out) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes have to be copied out before the
  // reset discards them.
  const long size = BIO_get_mem_data(network_out_, &data);
  if (size <= 0) return;
  out.insert(out.end(), data, data + size);
  (void)BIO_reset(network_out_);
}

bool TlsClient::ExportKeyMaterial(platform::SecretBytes& out) {
  out.assign(kKeyMaterialSize, 0);
  // Needs a finished handshake, since the bytes derive from the session's secrets. The final 0
  // means no context value; under TLS 1.2 the peer must leave it out too, or its bytes differ.
  if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), kKeyMaterialLabel,
                                 std::strlen(kKeyMaterialLabel), nullptr, 0, 0) != 1) {
    ERR_clear_error();
    out.clear();
    return false;
  }
  return true;
}

std::string TlsClient::Description() const {
  return std::string(SSL_get_version(ssl_.get())) + ", cipher " +
         SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get()));
}

}  // namespace kivovpn::ovpn
