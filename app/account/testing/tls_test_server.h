// Test support: a TLS server on 127.0.0.1 with a port of its own, serving one connection at a time
// on a thread: a chosen chain and key, a scripted reply, or a misbehaviour (a stall, a close, plain
// text, silence). Stalls end when the test releases them or the server goes.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivovpn::app::testing {

enum class ServerBehaviour {
  kReply,            // TLS, read the request, write `reply`, close
  kReplyThenStall,   // TLS, read the request, write `reply`, wait for the release
  kCloseAtOnce,      // close the TCP connection as soon as it is accepted
  kPlainText,        // answer the client's first bytes with a plain HTTP reply
  kSilent,           // accept and read, never answer, wait for the release
};

struct ServerScript {
  ServerBehaviour behaviour = ServerBehaviour::kReply;
  std::string reply;
};

class TlsTestServer {
 public:
  // `chain` starts with the server's certificate; the server holds its own references.
  TlsTestServer(EVP_PKEY* key, const std::vector<X509*>& chain);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }
  void SetScript(ServerScript script);
  // Ends the current and every later stall.
  void Release();
  // The request heads received so far, in order.
  std::vector<std::string> RequestHeads() const;
  int accepted_connections() const;
  // Connections the server is done with.
  int served_connections() const;

 private:
  void Run();
  void Serve(BIO* connection);
  void WaitForRelease();
  static bool ReadRequest(SSL* ssl, std::string& head);

  SSL_CTX* context_ = nullptr;
  BIO* acceptor_ = nullptr;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool stopping_ = false;
  ServerScript script_;
  std::vector<std::string> heads_;
  int accepted_ = 0;
  int served_ = 0;
  std::thread thread_;
};

}  // namespace kivovpn::app::testing
