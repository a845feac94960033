// Test support: a TCP port on a chosen loopback address that accepts (the kernel completes the
// handshake) and never says a word, for candidates that hang in the TLS handshake.
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <string>

namespace kivovpn::app::testing {

class SilentListener {
 public:
  // Throws std::runtime_error when the address and port cannot be listened on.
  SilentListener(const std::string& address, uint16_t port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

 private:
  BIO* acceptor_;
};

}  // namespace kivovpn::app::testing
