/*
 * Drives one key's TLS session over its reliable channel. StartTls prepares the client block,
 * creates the TLS client and runs the first Pump; later calls to Pump carry bytes both ways and
 * move the phase from handshake to key exchange to active. TakeRecord reads each decrypted record
 * according to that phase: first the server's block, then control messages. A failure in Pump sets
 * kFailed, after which Pump does nothing.
 */
#include "windows/runner/ovpn/key_state.h"

namespace kivovpn::ovpn {

KeyState::KeyState(uint8_t key_id, const platform::Clock& clock, SessionId own_session,
                   size_t max_payload, uint64_t began_ms)
    : key_id_(key_id), began_ms_(began_ms), channel_(clock, own_session, max_payload) {}

// A failure before the first Pump leaves the phase as it was; a failure inside that Pump leaves
// kFailed.
bool KeyState::StartTls(const TlsClientContext& context, bool send_wrapped_key_carrier,
                        std::string_view options, std::string_view peer_info,
                        ControlError& error) {
  // Kept as a member after the block is built, because client_source() dereferences it and so must
  // not be called before this has succeeded.
  client_source_ = ClientKeySource::Generate();
  if (!client_source_) {
    error = {ControlErrorKind::kInternal, "random generator failed"};
    return false;
  }
  if (!BuildClientKeyMethod2(*client_source_, options, peer_info, client_block_)) {
    error = {ControlErrorKind::kConfig, "options string or peer-info too long"};
    return false;
  }
  if (send_wrapped_key_carrier && !channel_.QueueMessage(Opcode::kControlWkcV1, {})) {
    error = {ControlErrorKind::kInternal, "control send window full"};
    return false;
  }
  tls_ = TlsClient::Create(context, error);
  if (!tls_) return false;
  phase_ = KeyPhase::kTlsHandshake;
  KeyStateProgress ignored;
  // Runs the handshake once so that its opening bytes reach the channel. Only the error is looked
  // at here.
  Pump(ignored);
  if (ignored.error) {
    error = *ignored.error;
    return false;
  }
  return true;
}

void KeyState::Pump(KeyStateProgress& progress) {
  if (!tls_ || phase_ == KeyPhase::kFailed) return;
  stream_.clear();
  channel_.ReadStream(stream_);
  if (!tls_->Feed(stream_)) {
    phase_ = KeyPhase::kFailed;
    progress.error = ControlError{ControlErrorKind::kInternal, "TLS input buffer failed"};
    return;
  }
  if (phase_ == KeyPhase::kTlsHandshake) {
    switch (tls_->Handshake()) {
      case TlsStep::kInProgress:
        break;
      case TlsStep::kFailed:
        phase_ = KeyPhase::kFailed;
        progress.error = tls_->error();
        break;
      case TlsStep::kEstablished:
        progress.tls_established = true;
        phase_ = KeyPhase::kKeyExchange;
        if (!tls_->Write(client_block_)) {
          phase_ = KeyPhase::kFailed;
          progress.error = ControlError{ControlErrorKind::kInternal, "TLS write failed"};
        }
        // Released, not just emptied: the buffer wipes the pre-master when it lets go.
        platform::SecretBytes().swap(client_block_);
        break;
    }
  }
  platform::SecretBytes record;
  // The phase is tested again for each record because TakeRecord can change it. Control messages
  // that arrive right behind the server's block are thus read in the same Pump, and a failure ends
  // the loop.
  while (phase_ == KeyPhase::kKeyExchange || phase_ == KeyPhase::kActive) {
    const TlsRead read = tls_->ReadRecord(record);
    if (read == TlsRead::kNone) break;
    if (read == TlsRead::kFailed) {
      phase_ = KeyPhase::kFailed;
      progress.error = tls_->error();
      break;
    }
    TakeRecord(record, progress);
  }
  // Also reached after a failed handshake or read, so output TLS still holds, such as an alert,
  // goes to the channel.
  stream_.clear();
  tls_->DrainOutput(stream_);
  if (!stream_.empty()) channel_.WriteStream(stream_);
}

void KeyState::TakeRecord(platform::SecretBytes& record, KeyStateProgress& progress) {
  if (phase_ == KeyPhase::kKeyExchange) {
    // The server writes its whole block as one record, after it has read ours.
    server_block_ = ParseServerKeyMethod2(record);
    if (!server_block_) {
      phase_ = KeyPhase::kFailed;
      progress.error = ControlError{ControlErrorKind::kKeyExchange,
                                    "malformed key method 2 block from the server"};
      return;
    }
    phase_ = KeyPhase::kActive;
    progress.became_active = true;
    return;
  }
  if (!inbox_.Take(record, progress.messages)) {
    phase_ = KeyPhase::kFailed;
    progress.error =
        ControlError{ControlErrorKind::kTlsHandshake, "control message without an end"};
  }
}

bool KeyState::WriteMessage(std::span<const uint8_t> text) {
  if (phase_ != KeyPhase::kActive || !tls_) return false;
  platform::SecretBytes message(text.begin(), text.end());
  message.push_back(0);
  if (!tls_->Write(message)) return false;
  // The scratch buffer is shared with Pump and may still hold bytes that were already sent, so it
  // is emptied first.
  stream_.clear();
  tls_->DrainOutput(stream_);
  channel_.WriteStream(stream_);
  return true;
}

}  // namespace kivovpn::ovpn
