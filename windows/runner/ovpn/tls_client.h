// The TLS client of one key state, run over memory BIOs: the server chain checked against the
// profile's CA, its purpose (remote-cert-tls server) and name (verify-x509-name), handshake
// bytes in and out as an opaque stream, application records read one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "windows/runner/ovpn/control_session.h"
#include "windows/runner/ovpn/openssl_owners.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

using UniqueSsl = std::unique_ptr<SSL, OpenSslDeleter<SSL_free>>;
using UniqueSslContext = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;

// What the server's certificate must show besides a chain to the CA.
struct TlsPeerPolicy {
  std::string verify_name;  // empty: any name
  X509NameType verify_type = X509NameType::kName;
  bool require_server_purpose = true;
};

// The certificates, key and policy every key state's TLS client shares.
class TlsClientContext {
 public:
  // kConfig errors name what could not be read ("CA", "certificate", "private key").
  static std::unique_ptr<TlsClientContext> Create(std::string_view ca_pem,
                                                  std::string_view cert_pem,
                                                  std::span<const uint8_t> key_pem,
                                                  TlsVersionMin min_version, TlsPeerPolicy policy,
                                                  ControlError& error);
  SSL_CTX* get() const { return context_.get(); }
  const TlsPeerPolicy& policy() const { return policy_; }

 private:
  TlsClientContext() = default;
  UniqueSslContext context_;
  TlsPeerPolicy policy_;
};

enum class TlsStep : uint8_t { kInProgress, kEstablished, kFailed };
enum class TlsRead : uint8_t { kRecord, kNone, kFailed };

inline constexpr size_t kKeyMaterialSize = 256;

class TlsClient {
 public:
  static std::unique_ptr<TlsClient> Create(const TlsClientContext& context, ControlError& error);
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // TLS bytes from the peer, in stream order.
  bool Feed(std::span<const uint8_t> bytes);
  // Advances the handshake with what was fed; kFailed leaves the reason in error().
  TlsStep Handshake();
  // One application record's plaintext (replacing `out`); kFailed on an alert or close.
  TlsRead ReadRecord(platform::SecretBytes& out);
  // One plaintext message as one TLS write.
  bool Write(std::span<const uint8_t> plaintext);
  // TLS bytes for the peer (appended); the buffer inside is emptied.
  void DrainOutput(std::vector<uint8_t>& out);

  // The 256 bytes of data key material exported under "EXPORTER-OpenVPN-datakeys".
  bool ExportKeyMaterial(platform::SecretBytes& out);
  const std::string& peer_common_name() const { return peer_common_name_; }
  // "TLSv1.3, cipher TLS_AES_256_GCM_SHA384" once established.
  std::string Description() const;
  const ControlError& error() const { return error_; }

 private:
  friend class TlsClientContext;  // installs the verify callback
  explicit TlsClient(const TlsPeerPolicy& policy) : policy_(policy) {}
  static int VerifyCallback(int preverify_ok, X509_STORE_CTX* store);
  bool CheckPeer(X509* certificate);
  void FailFromOpenSsl(std::string_view what);

  const TlsPeerPolicy& policy_;
  UniqueSsl ssl_;
  BIO* network_in_ = nullptr;   // owned by ssl_
  BIO* network_out_ = nullptr;  // owned by ssl_
  std::string peer_common_name_;
  ControlError error_;
};

// The common name of a certificate's subject (the last one when there are several); empty when
// it has none or one with an embedded NUL.
std::string CertificateCommonName(X509* certificate);

}  // namespace kivovpn::ovpn
