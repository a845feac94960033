/*
 * Runs a small blocking TLS server on one thread of its own. The constructor builds the TLS
 * context, listens on a port the system chooses and starts the thread; Run accepts a connection,
 * Serve handles it by a copy of the current script, and then the next one is accepted. The test
 * changes the script, ends stalls and reads the recorded heads and counts under one mutex, which
 * is not held during TLS reads and writes. The destructor sets its flags, wakes the blocked
 * accept, joins the thread and then frees what it used.
 */
#include "app/account/testing/tls_test_server.h"

#include <openssl/err.h>

#include <signal.h>

#include <csignal>
#include <stdexcept>

namespace kivovpn::app::testing {
namespace {

void WriteAll(SSL* ssl, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    size_t step = 0;
    if (SSL_write_ex(ssl, bytes.data() + written, bytes.size() - written, &step) != 1) return;
    written += step;
  }
}

}  // namespace

TlsTestServer::TlsTestServer(EVP_PKEY* key, const std::vector<X509*>& chain) {
  // The server's socket writes would raise SIGPIPE when a client has gone (as the tests make it).
  std::signal(SIGPIPE, SIG_IGN);
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr || chain.empty() || SSL_CTX_use_certificate(context_, chain[0]) != 1 ||
      SSL_CTX_use_PrivateKey(context_, key) != 1) {
    throw std::runtime_error("the test server's TLS context could not be made");
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    // The add1 call takes a reference of its own, so the one taken here is given back right after
    // it.
    X509_up_ref(chain[i]);
    if (SSL_CTX_add1_chain_cert(context_, chain[i]) != 1) {
      throw std::runtime_error("the test server's chain could not be set");
    }
    X509_free(chain[i]);
  }
  acceptor_ = BIO_new_accept("127.0.0.1:0");
  if (acceptor_ == nullptr) throw std::runtime_error("no acceptor");
  BIO_set_bind_mode(acceptor_, BIO_BIND_REUSEADDR);
  // The first accept call binds and listens.
  if (BIO_do_accept(acceptor_) <= 0) throw std::runtime_error("the test server could not listen");
  const char* port = BIO_get_accept_port(acceptor_);
  port_ = static_cast<uint16_t>(std::stoi(port != nullptr ? port : "0"));
  if (port_ == 0) throw std::runtime_error("the test server has no port");
  // Started last, since the thread uses the context and the acceptor at once.
  thread_ = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
  {
    // Both flags are set before the wake-up connection, so Run finds stopping_ set when its accept
    // returns, and a stalled Serve gets past its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_ = true;
  }
  released_cv_.notify_all();
  // Wakes the accept that blocks on the server thread.
  BIO* wake = BIO_new_connect(("127.0.0.1:" + std::to_string(port_)).c_str());
  if (wake != nullptr) {
    BIO_do_connect(wake);
    BIO_free(wake);
  }
  // The thread must have ended before the acceptor and the context it uses are freed.
  thread_.join();
  BIO_free_all(acceptor_);
  SSL_CTX_free(context_);
}

void TlsTestServer::SetScript(ServerScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void TlsTestServer::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<std::string> TlsTestServer::RequestHeads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

int TlsTestServer::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int TlsTestServer::served_connections() const {
  std::lock_guard lock(mutex_);
  return served_;
}

void TlsTestServer::WaitForRelease() {
  std::unique_lock lock(mutex_);
  // The flag is not reset, so a release that came before the wait lets it pass at once.
  released_cv_.wait(lock, [this] { return released_; });
}

void TlsTestServer::Run() {
  // A write to a client that has gone raises SIGPIPE on this thread: blocked here, it never
  // reaches the test process, whatever the process's disposition is.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  while (true) {
    if (BIO_do_accept(acceptor_) <= 0) {
      ERR_clear_error();
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    // Takes the connection off the acceptor's chain, so that Serve owns it and freeing it leaves
    // the listener open.
    BIO* connection = BIO_pop(acceptor_);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        BIO_free_all(connection);
        return;
      }
      ++accepted_;
    }
    Serve(connection);
    ERR_clear_error();
    std::lock_guard lock(mutex_);
    ++served_;
  }
}

bool TlsTestServer::ReadRequest(SSL* ssl, std::string& head) {
  char buffer[4096];
  size_t body_left = 0;
  while (true) {
    const size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t length_at = head.find("Content-Length: ");
      const size_t have = head.size() - end - 4;
      if (length_at != std::string::npos && length_at < end) {
        // The number starts after the 16 characters of "Content-Length: ". With the blank line
        // found at offset 100 and a length of 5, the request is whole at 109 bytes.
        body_left = std::stoul(head.substr(length_at + 16));
      }
      if (have >= body_left) return true;
    }
    size_t read = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &read) != 1) return false;
    head.append(buffer, read);
  }
}

void TlsTestServer::Serve(BIO* connection) {
  ServerScript script;
  {
    std::lock_guard lock(mutex_);
    // Copied, so a SetScript during this connection takes effect from the next one.
    script = script_;
  }
  switch (script.behaviour) {
    case ServerBehaviour::kCloseAtOnce:
      BIO_free_all(connection);
      return;
    case ServerBehaviour::kPlainText: {
      char buffer[1024];
      // Waits for the client's first bytes, so the plain reply comes as an answer to its TLS
      // hello.
      BIO_read(connection, buffer, sizeof buffer);
      const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      BIO_write(connection, reply.data(), static_cast<int>(reply.size()));
      BIO_free_all(connection);
      return;
    }
    case ServerBehaviour::kSilent: {
      char buffer[1024];
      BIO_read(connection, buffer, sizeof buffer);
      WaitForRelease();
      BIO_free_all(connection);
      return;
    }
    case ServerBehaviour::kReply:
    case ServerBehaviour::kReplyThenStall:
      break;
  }
  SSL* ssl = SSL_new(context_);
  // The SSL object now owns the connection, and SSL_free closes it.
  SSL_set_bio(ssl, connection, connection);
  std::string head;
  if (SSL_accept(ssl) == 1 && ReadRequest(ssl, head)) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply is written, so a client that has its reply finds its request in
      // RequestHeads.
      heads_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
    }
    WriteAll(ssl, script.reply);
    // Waits before the shutdown, so the client sees neither more data nor an end.
    if (script.behaviour == ServerBehaviour::kReplyThenStall) WaitForRelease();
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace kivovpn::app::testing
