// One key state of the control session (key id 0 at connect, 1..7 after each renegotiation):
// its reliability instance, its TLS client and its key method 2 exchange, up to the point where
// data keys can be made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "windows/runner/ovpn/control_message_inbox.h"
#include "windows/runner/ovpn/control_session.h"
#include "windows/runner/ovpn/key_method.h"
#include "windows/runner/ovpn/reliable_channel.h"
#include "windows/runner/ovpn/tls_client.h"

namespace kivovpn::ovpn {

enum class KeyPhase : uint8_t { kWaitPeerReset, kTlsHandshake, kKeyExchange, kActive, kFailed };

// What one Pump found.
struct KeyStateProgress {
  bool tls_established = false;
  bool became_active = false;
  std::vector<platform::SecretBytes> messages;  // control messages, without their NUL
  std::optional<ControlError> error;           // the key state has failed
};

class KeyState {
 public:
  KeyState(uint8_t key_id, const platform::Clock& clock, SessionId own_session,
           size_t max_payload, uint64_t began_ms);

  uint8_t key_id() const { return key_id_; }
  KeyPhase phase() const { return phase_; }
  uint64_t began_ms() const { return began_ms_; }
  ReliableChannel& channel() { return channel_; }
  TlsClient* tls() { return tls_.get(); }
  const ClientKeySource& client_source() const { return *client_source_; }
  const std::optional<ServerKeyMethod2>& server_block() const { return server_block_; }

  // Once the peer's reset is in: an empty P_CONTROL_WKC_V1 first when the server asked for the
  // wrapped key again, then the ClientHello. The key method block is made now and written as
  // soon as TLS is up.
  bool StartTls(const TlsClientContext& context, bool send_wrapped_key_carrier,
                std::string_view options, std::string_view peer_info, ControlError& error);

  // Moves the TLS bytes that arrived in order into TLS, advances it, reads what it decrypted,
  // and moves TLS's output into the channel.
  void Pump(KeyStateProgress& progress);

  // A control message (NUL added) as one TLS write; false before the key state is active.
  bool WriteMessage(std::span<const uint8_t> text);

  void Fail() { phase_ = KeyPhase::kFailed; }

 private:
  void TakeRecord(platform::SecretBytes& record, KeyStateProgress& progress);

  uint8_t key_id_;
  uint64_t began_ms_;
  ReliableChannel channel_;
  KeyPhase phase_ = KeyPhase::kWaitPeerReset;
  std::unique_ptr<TlsClient> tls_;
  std::optional<ClientKeySource> client_source_;
  platform::SecretBytes client_block_;
  std::optional<ServerKeyMethod2> server_block_;
  ControlMessageInbox inbox_;
  std::vector<uint8_t> stream_;  // scratch for TLS bytes
};

}  // namespace kivovpn::ovpn
