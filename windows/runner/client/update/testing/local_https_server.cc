/*
 * Runs a small TLS server on a thread of its own. The constructor makes the certificates, binds
 * the listener and starts the thread last; Serve then takes connections one at a time, records
 * each request and calls the handler on that thread. The request list is shared with the test's
 * thread under a mutex. The destructor joins the thread before freeing the listener and the
 * context, since Serve uses both.
 */
#include "windows/runner/client/update/testing/local_https_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kivovpn::client::testing {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test HTTPS server: ") + what);
}

// A null `issuer` makes the certificate its own issuer, signed with its own key. `alt_name`
// chooses the role: null gives an authority that may sign certificates, anything else a server
// certificate valid for that name.
Cert MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                     long serial, const char* alt_name) {
  Cert cert(X509_new());
  Require(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so that a small clock difference does not make it "not yet valid",
  // until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX context;
  X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    Require(extension != nullptr && X509_add_ext(cert.get(), extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
  };
  if (alt_name == nullptr) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, alt_name);
  }
  // X509_sign returns the signature's size, not 1, hence the test for more than zero. It comes
  // last because the signature covers all the fields set above.
  Require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
          "signing");
  return cert;
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Require(key != nullptr, "key");
  return key;
}

}  // namespace

std::vector<uint8_t> PatternBytes(uint64_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

// Moves the span past what each call wrote, so a partial write continues with the rest; an empty
// span succeeds without touching the connection.
bool HttpsExchange::Write(std::span<const uint8_t> bytes) {
  auto* ssl = static_cast<SSL*>(ssl_);
  while (!bytes.empty()) {
    size_t written = 0;
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1) return false;
    bytes = bytes.subspan(written);
  }
  return true;
}

bool HttpsExchange::Write(std::string_view text) {
  return Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// A negative `content_length` leaves the header out, while 0 is sent as a real length. Each line
// in `extra_headers` must bring its own CRLF, because the next header follows directly.
bool HttpsExchange::WriteHead(int status, std::string_view extra_headers, int64_t content_length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (content_length >= 0) head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  head += std::string(extra_headers) + "Connection: close\r\n\r\n";
  return Write(head);
}

bool HttpsExchange::WriteBody(uint64_t size) {
  constexpr uint64_t kPiece = 65536;
  // 251 divides no power of two, so each piece is cut from a longer run at the right phase.
  static const std::vector<uint8_t> pattern = PatternBytes(kPiece + 251);
  uint64_t sent = 0;
  while (sent < size) {
    const uint64_t count = std::min(kPiece, size - sent);
    // The second piece starts at byte 65536, and 65536 % 251 is 25, so it is cut from offset 25.
    // The largest phase, 250, plus a full piece ends at 65786, within the run's 65787 bytes.
    const size_t phase = static_cast<size_t>(sent % 251);
    if (!Write(std::span(pattern).subspan(phase, static_cast<size_t>(count)))) return false;
    sent += count;
  }
  return true;
}

// Reads and drops whatever the client still sends; a failed read, which is how its close shows up,
// ends the wait.
void HttpsExchange::AwaitClose() {
  auto* ssl = static_cast<SSL*>(ssl_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::array<char, 256> buffer{};
  while (std::chrono::steady_clock::now() < until) {
    size_t got = 0;
    if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) != 1) return;
  }
}

LocalHttpsServer::Handler LocalHttpsServer::Answer(int status, std::string body,
                                                   std::string extra_headers) {
  // The handler owns its copies of the body and headers, as it runs long after Answer has
  // returned.
  return [status, body = std::move(body), extra_headers = std::move(extra_headers)](
             const std::string&, HttpsExchange& exchange) {
    if (exchange.WriteHead(status, extra_headers, static_cast<int64_t>(body.size()))) {
      exchange.Write(body);
    }
  };
}

LocalHttpsServer::LocalHttpsServer(const fs::path& folder, Handler handler)
    : handler_(std::move(handler)), ca_bundle_(folder / "ca.pem") {
  // A client that goes away mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  const Key ca_key = NewKey();
  const Cert ca =
      MakeCertificate(ca_key.get(), "Update Test Root CA", nullptr, nullptr, 1, nullptr);
  const Key key = NewKey();
  const Cert cert =
      MakeCertificate(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, "IP:127.0.0.1");
  fs::create_directories(folder);
  {
    BIO* out = BIO_new_file(ca_bundle_.c_str(), "w");
    Require(out != nullptr && PEM_write_bio_X509(out, ca.get()) == 1, "writing the authority");
    // Freeing the BIO closes the file, so the authority is completely written before a client can
    // load it.
    BIO_free(out);
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  Require(context != nullptr, "context");
  context_ = context;
  // The context takes its own references, so the local key and certificate may go when the
  // constructor ends.
  Require(SSL_CTX_use_certificate(context, cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context, key.get()) == 1,
          "server identity");

  // The first accept call binds and listens; later ones take connections without blocking.
  BIO* acceptor = BIO_new_accept("127.0.0.1:0");
  Require(acceptor != nullptr, "acceptor");
  listener_ = acceptor;
  BIO_set_nbio_accept(acceptor, 1);
  Require(BIO_do_accept(acceptor) > 0, "listening");
  const char* port = BIO_get_accept_port(acceptor);
  Require(port != nullptr, "port");
  // Port 0 left the choice to the system, so the number is known only after listening.
  port_ = static_cast<uint16_t>(std::stoi(port));
  // Started last, because Serve reads the listener and the context without a lock.
  thread_ = std::thread([this] { Serve(); });
}

// The flag is looked at between connections, so the join also waits for a handler still running.
LocalHttpsServer::~LocalHttpsServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  BIO_free_all(static_cast<BIO*>(listener_));
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string LocalHttpsServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy, since the serving thread may append at any moment.
std::vector<std::string> LocalHttpsServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void LocalHttpsServer::Serve() {
  while (!stopping_) {
    auto* acceptor = static_cast<BIO*>(listener_);
    if (BIO_do_accept(acceptor) <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // Takes the accepted connection off the acceptor, which is then free for the next one.
    BIO* connection = BIO_pop(acceptor);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(static_cast<SSL_CTX*>(context_)));
    // One BIO serves both directions and now belongs to the SSL object, which frees it.
    SSL_set_bio(ssl.get(), connection, connection);
    std::string request;
    // A client that rejects the certificate fails here: nothing is recorded and the handler is not
    // called.
    if (SSL_accept(ssl.get()) == 1) {
      std::array<char, 4096> buffer{};
      // Reads up to the blank line that ends the headers, or until about 64 KiB have come. If the
      // client stops earlier, the part received is still recorded and handled.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        size_t got = 0;
        if (SSL_read_ex(ssl.get(), buffer.data(), buffer.size(), &got) != 1) break;
        request.append(buffer.data(), got);
      }
      {
        // Recorded before the handler answers, so a test that has the answer also finds the
        // request. The lock is dropped first, so requests() need not wait for a slow handler.
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      HttpsExchange exchange(ssl.get());
      handler_(request, exchange);
      SSL_shutdown(ssl.get());
    }
    ssl.reset();
  }
}

}  // namespace kivovpn::client::testing
