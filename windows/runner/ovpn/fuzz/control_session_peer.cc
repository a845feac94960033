/*
 * Plays the server's end of a control session by passing bytes between a packet wrapper, a
 * reliability channel and a TLS object that reads and writes memory. An incoming datagram is
 * unwrapped, given to the current key state's channel and then pumped through TLS, whose output
 * goes back into that channel. Nothing leaves until Collect wraps what is waiting. The wrapper and
 * session id last for the whole session, while the channel and TLS object are replaced together at
 * each renegotiation.
 */
#include "windows/runner/ovpn/fuzz/control_session_peer.h"

#include <openssl/err.h>

#include <algorithm>

#include "windows/runner/ovpn/opcode.h"

namespace kivovpn::ovpn::fuzzing {
namespace {

constexpr uint32_t kServerTime = 1'700'000'000;
constexpr size_t kServerMaxPayload = 1000;

bool CarriesWrappedKey(Opcode opcode) {
  return opcode == Opcode::kControlHardResetClientV3 || opcode == Opcode::kControlWkcV1;
}

bool IsClientOpcode(Opcode opcode) {
  return CarriesWrappedKey(opcode) || opcode == Opcode::kControlSoftResetV1 ||
         opcode == Opcode::kControlV1 || opcode == Opcode::kAckV1;
}

}  // namespace

std::unique_ptr<ControlSessionPeer> ControlSessionPeer::Create(SSL_CTX* tls,
                                                               std::span<const uint8_t> kc,
                                                               std::vector<uint8_t> wrapped_key,
                                                               const platform::Clock& clock) {
  std::unique_ptr<ControlSessionPeer> peer(new ControlSessionPeer(clock));
  peer->tls_ = tls;
  peer->wrapped_key_ = std::move(wrapped_key);
  std::optional<TlsCrypt> crypt =
      TlsCrypt::Create(TlsCryptRole::kServer, kc, {}, kServerTime, 1, clock);
  if (!crypt) return nullptr;
  peer->crypt_.emplace(std::move(*crypt));
  // Has to follow the assignment of tls_, from which the key state makes its SSL object.
  if (!peer->NewKeyState(0)) return nullptr;
  return peer;
}

// Builds the new side in a local and moves it into key_ last, so a failure leaves the current key
// state as it was. Success destroys the old channel and its unsent packets; those already in
// pending_ stay.
bool ControlSessionPeer::NewKeyState(uint8_t key_id) {
  KeyStateSide side;
  side.key_id = key_id;
  side.channel = std::make_unique<ReliableChannel>(clock_, session_, kServerMaxPayload);
  // A later key state belongs to the same client session, so it starts with the remote session id
  // already learned. On the first call there is no channel to copy from.
  if (key_.channel && key_.channel->remote_session()) {
    side.channel->SetRemoteSession(*key_.channel->remote_session());
  }
  side.ssl.reset(SSL_new(tls_));
  if (!side.ssl) return false;
  side.in = BIO_new(BIO_s_mem());
  side.out = BIO_new(BIO_s_mem());
  if (side.in == nullptr || side.out == nullptr) {
    // The SSL object does not own the BIOs until SSL_set_bio, so they are freed by hand here;
    // BIO_free accepts null.
    BIO_free(side.in);
    BIO_free(side.out);
    return false;
  }
  SSL_set_bio(side.ssl.get(), side.in, side.out);
  SSL_set_accept_state(side.ssl.get());
  key_ = std::move(side);
  return true;
}

bool ControlSessionPeer::Receive(std::span<const uint8_t> datagram) {
  const std::optional<ControlHeader> clear = ParseControlHeader(datagram);
  if (!clear || !IsClientOpcode(clear->opcode)) return false;
  std::span<const uint8_t> packet = datagram;
  if (CarriesWrappedKey(clear->opcode)) {
    // WKc rides verbatim after the ciphertext.
    if (packet.size() < wrapped_key_.size() ||
        !std::equal(wrapped_key_.begin(), wrapped_key_.end(),
                    packet.end() - static_cast<ptrdiff_t>(wrapped_key_.size()))) {
      return false;
    }
    // The wrapped key lies outside the authenticated packet and would make Unwrap fail if left on.
    packet = packet.first(packet.size() - wrapped_key_.size());
  }
  const std::optional<UnwrappedControl> unwrapped = crypt_->Unwrap(packet, body_);
  if (!unwrapped) return false;
  const std::optional<ControlBody> body = ParseControlBody(unwrapped->header.opcode, body_);
  if (!body) return false;
  // Compared only after unwrapping and decoding, so a packet for another key state must still be
  // well formed.
  if (unwrapped->header.key_id != key_.key_id) return true;
  key_.channel->OnPacket(unwrapped->header, *body);
  ReliableMessage message;
  while (key_.channel->PopControlMessage(message)) {
  }
  PumpTls();
  return true;
}

// Input goes in first and output is drained last, so a handshake reply or alert caused by this
// input reaches the channel in the same call.
void ControlSessionPeer::PumpTls() {
  stream_.clear();
  key_.channel->ReadStream(stream_);
  if (!stream_.empty()) BIO_write(key_.in, stream_.data(), static_cast<int>(stream_.size()));
  if (!SSL_is_init_finished(key_.ssl.get())) SSL_do_handshake(key_.ssl.get());
  // What the client says inside TLS (its key method block, PUSH_REQUEST, EXIT) is read and let go.
  uint8_t scratch[4096];
  while (SSL_is_init_finished(key_.ssl.get()) &&
         SSL_read(key_.ssl.get(), scratch, sizeof scratch) > 0) {
  }
  // OpenSSL's error queue is per thread, and a leftover entry could mislead a later SSL_get_error
  // on another connection.
  ERR_clear_error();
  stream_.clear();
  uint8_t chunk[4096];
  // With 5000 bytes waiting, the reads give 4096, then 904, then a value not above zero that ends
  // the loop.
  for (int n = 0; (n = BIO_read(key_.out, chunk, sizeof chunk)) > 0;) {
    stream_.insert(stream_.end(), chunk, chunk + n);
  }
  if (!stream_.empty()) key_.channel->WriteStream(stream_);
}

void ControlSessionPeer::SendHardReset(std::span<const uint8_t> records) {
  if (key_.key_id != 0) return;
  key_.channel->QueueMessage(Opcode::kControlHardResetServerV2, records);
}

void ControlSessionPeer::Renegotiate() {
  // Ids run 0, 1, up to kMaxKeyId, then 1 again; 0 stays with the first key state, the only one
  // SendHardReset serves.
  const uint8_t next = key_.key_id >= kMaxKeyId ? 1 : key_.key_id + 1;
  if (!NewKeyState(next)) return;
  key_.channel->QueueMessage(Opcode::kControlSoftResetV1, {});
}

void ControlSessionPeer::WriteTls(std::span<const uint8_t> plaintext) {
  if (plaintext.empty() || !SSL_is_init_finished(key_.ssl.get())) return;
  SSL_write(key_.ssl.get(), plaintext.data(), static_cast<int>(plaintext.size()));
  ERR_clear_error();
  PumpTls();
}

void ControlSessionPeer::CloseTls() {
  SSL_shutdown(key_.ssl.get());
  ERR_clear_error();
  PumpTls();
}

void ControlSessionPeer::SendPacket(uint8_t opcode_byte, std::span<const uint8_t> body) {
  const std::optional<OpcodeByte> first = ParseOpcodeByte(opcode_byte);
  if (!first) return;
  std::vector<uint8_t> datagram;
  // Goes around the channel, so it is neither numbered nor retransmitted there, and its key id may
  // differ from the current one.
  if (crypt_->Wrap({first->opcode, first->key_id, session_}, body, datagram)) {
    pending_.push_back(std::move(datagram));
  }
}

void ControlSessionPeer::Collect(std::vector<std::vector<uint8_t>>& out) {
  for (std::vector<uint8_t>& datagram : pending_) out.push_back(std::move(datagram));
  pending_.clear();
  collected_.clear();
  key_.channel->CollectOutgoing(collected_);
  for (const OutgoingControl& packet : collected_) {
    std::vector<uint8_t> datagram;
    if (crypt_->Wrap({packet.opcode, key_.key_id, session_}, packet.body, datagram)) {
      out.push_back(std::move(datagram));
    }
  }
}

}  // namespace kivovpn::ovpn::fuzzing
