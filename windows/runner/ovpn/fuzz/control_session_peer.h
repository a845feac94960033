// The server's side of one control session for the session fuzz target, over memory: tls-crypt
// wrapping with the client's Kc, and per key state a reliability instance and a TLS server. What
// the server says (its resets, TLS records, packets of any make) is the caller's choice; the
// server's own traffic (acks, the TLS handshake, retransmissions) follows by itself.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/ovpn/reliable_channel.h"
#include "windows/runner/ovpn/tls_client.h"
#include "windows/runner/ovpn/tls_crypt.h"
#include "windows/runner/platform/core/clock.h"

namespace kivovpn::ovpn::fuzzing {

class ControlSessionPeer {
 public:
  // `tls` serves the TLS side; `wrapped_key` is the WKc the client must append to its V3 reset
  // and WKC_V1 packets.
  static std::unique_ptr<ControlSessionPeer> Create(SSL_CTX* tls, std::span<const uint8_t> kc,
                                                    std::vector<uint8_t> wrapped_key,
                                                    const platform::Clock& clock);

  // A datagram the client sent. False when it breaks what a client must do: it does not
  // authenticate, carries a server's opcode, lacks or misplaces the wrapped key, or its body
  // does not decode. Packets of an older key state are dropped as a server would.
  bool Receive(std::span<const uint8_t> datagram);

  // The hard reset of key state 0 with the given records.
  void SendHardReset(std::span<const uint8_t> records);
  // A new key state on the next key id, opened with a soft reset.
  void Renegotiate();
  // One TLS write on the current key state; nothing before its handshake is done.
  void WriteTls(std::span<const uint8_t> plaintext);
  // The close alert on the current key state.
  void CloseTls();
  // A packet of the caller's making: the opcode byte's opcode and key id, this server's session
  // and the body as given.
  void SendPacket(uint8_t opcode_byte, std::span<const uint8_t> body);

  // The datagrams to deliver, in order (appended).
  void Collect(std::vector<std::vector<uint8_t>>& out);

 private:
  struct KeyStateSide {
    uint8_t key_id = 0;
    std::unique_ptr<ReliableChannel> channel;
    UniqueSsl ssl;
    BIO* in = nullptr;   // owned by ssl
    BIO* out = nullptr;  // owned by ssl
  };

  ControlSessionPeer(const platform::Clock& clock) : clock_(clock) {}
  bool NewKeyState(uint8_t key_id);
  void PumpTls();

  const platform::Clock& clock_;
  SSL_CTX* tls_ = nullptr;
  std::optional<TlsCrypt> crypt_;
  std::vector<uint8_t> wrapped_key_;
  SessionId session_{{0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e}};
  KeyStateSide key_;
  std::vector<std::vector<uint8_t>> pending_;  // wrapped packets of the caller's making
  std::vector<uint8_t> body_;
  std::vector<uint8_t> stream_;
  std::vector<OutgoingControl> collected_;
};

}  // namespace kivovpn::ovpn::fuzzing
