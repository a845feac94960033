/*
 * Binds and listens on one address and port and then takes no connection from the queue, so a
 * client connects but waits for TLS bytes that never come, until the destructor frees the port.
 */
#include "app/account/testing/silent_listener.h"

#include <stdexcept>

namespace kivovpn::app::testing {

SilentListener::SilentListener(const std::string& address, uint16_t port)
    : acceptor_(BIO_new_accept((address + ":" + std::to_string(port)).c_str())) {
  if (acceptor_ == nullptr) throw std::runtime_error("no acceptor");
  BIO_set_bind_mode(acceptor_, BIO_BIND_REUSEADDR);
  // The first accept call only binds and listens.
  if (BIO_do_accept(acceptor_) <= 0) {
    BIO_free_all(acceptor_);
    throw std::runtime_error("the silent port could not listen");
  }
}

SilentListener::~SilentListener() { BIO_free_all(acceptor_); }

}  // namespace kivovpn::app::testing
