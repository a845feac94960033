/*
 * Runs the client side of the control channel: reset, TLS handshake, key exchange, push request
 * and reply, then key renegotiation while data flows. The caller drives it with Start,
 * OnControlDatagram and OnTimer, passing in the time, and afterwards drains PopOutgoing and
 * PopEvent. An accepted datagram passes through TlsCrypt, the body parser and the reliable channel
 * of the current KeyState; Process then advances TLS and handles the decrypted messages.
 * ControlSession is a thin shell that forwards to ControlSessionImpl, which holds all state. A
 * fatal event moves the session to kEnded for good.
 */
#include "windows/runner/ovpn/control_session.h"

#include <algorithm>
#include <array>
#include <deque>

#include "windows/runner/ovpn/control_message.h"
#include "windows/runner/ovpn/early_negotiation.h"
#include "windows/runner/ovpn/key_state.h"
#include "windows/runner/ovpn/legacy_key_derivation.h"
#include "windows/runner/ovpn/tls_crypt.h"
#include "windows/runner/ovpn/tls_crypt_v2_client_key.h"

namespace kivovpn::ovpn {
namespace {

// The session's time as the callers give it, for the primitives that read a Clock.
class SteppedClock : public platform::Clock {
 public:
  uint64_t NowMs() const override { return now_ms_; }
  // The clock does not run backwards: an earlier time than the last one seen is ignored.
  void Advance(uint64_t now_ms) { now_ms_ = std::max(now_ms_, now_ms); }

 private:
  uint64_t now_ms_ = 0;
};

// Ack block with four acks and the remote session id, and the message id.
constexpr size_t kBodyOverhead = 1 + 4 * kMaxPiggybackAcks + kSessionIdSize + 4;
// Init checks the configured datagram size against these two before it subtracts the overheads, 1
// + 4 * 4 + 8 + 4 = 29 bytes of them for the body.
constexpr size_t kMinControlDatagram = 256;
constexpr size_t kMaxControlDatagram = 1500;
constexpr size_t kMaxControlMessageText = 2047;
// Far above any real reply; a server that never ends its continuation cannot grow us forever.
constexpr size_t kMaxPushReplyBytes = 64 * 1024;
// AUTH_PENDING may stretch the wait for the push reply this far at most.
constexpr uint64_t kMaxAuthPendingMs = 1'800'000;

// Key id 0 belongs to the session's first key alone, so counting wraps from kMaxKeyId to 1.
uint8_t NextKeyId(uint8_t key_id) { return key_id >= kMaxKeyId ? 1 : key_id + 1; }

std::string JoinCiphers(const std::vector<std::string>& ciphers) {
  std::string joined;
  for (const std::string& cipher : ciphers) {
    if (!joined.empty()) joined += ':';
    joined += cipher;
  }
  return joined;
}

// An empty text passes, so callers that need content test for that themselves.
bool IsPrintable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// "timeout 300" among the arguments of AUTH_PENDING; nullopt when absent.
std::optional<uint64_t> AuthPendingTimeoutMs(std::string_view text) {
  const size_t at = text.find("timeout ");
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t seconds = 0;
  size_t digits = 0;
  // Stops after nine digits, so the largest value, 999999999, still fits easily once multiplied by
  // 1000. "timeout 300" gives 300000; "timeout x" has no digits and counts as absent.
  for (size_t i = at + 8; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9;
       ++i, ++digits) {
    seconds = seconds * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return seconds * 1000;
}

}  // namespace

// OnKeyFailed puts these names into the text of renegotiation errors. The return after the switch
// covers a value outside the enum.
std::string_view ControlErrorName(ControlErrorKind kind) {
  switch (kind) {
    case ControlErrorKind::kNone: return "none";
    case ControlErrorKind::kConfig: return "config";
    case ControlErrorKind::kCertificateVerify: return "certificate_verify";
    case ControlErrorKind::kRemoteCertTls: return "remote_cert_tls";
    case ControlErrorKind::kX509NameMismatch: return "x509_name_mismatch";
    case ControlErrorKind::kTlsHandshake: return "tls_handshake";
    case ControlErrorKind::kHandshakeTimeout: return "handshake_timeout";
    case ControlErrorKind::kKeyExchange: return "key_exchange";
    case ControlErrorKind::kKeyDerivation: return "key_derivation";
    case ControlErrorKind::kPushTimeout: return "push_timeout";
    case ControlErrorKind::kPushRejected: return "push_rejected";
    case ControlErrorKind::kCompressionRefused: return "compression_refused";
    case ControlErrorKind::kCipherNotAllowed: return "cipher_not_allowed";
    case ControlErrorKind::kBadPushValue: return "bad_push_value";
    case ControlErrorKind::kRenegotiation: return "renegotiation";
    case ControlErrorKind::kInternal: return "internal";
  }
  return "unknown";
}

// The public fields are what the accessors of ControlSession read directly; the session's own
// methods are the ones that change them.
class ControlSessionImpl {
 public:
  bool Init(const ControlSessionConfig& config, ControlError& error);
  bool Start(uint64_t now_ms, uint32_t unix_time_s);
  void OnControlDatagram(std::span<const uint8_t> datagram, uint64_t now_ms);
  void OnTimer(uint64_t now_ms);
  std::optional<uint64_t> NextDeadlineMs() const;
  bool PopOutgoing(std::vector<uint8_t>& datagram);
  bool PopEvent(ControlEvent& event);
  bool SendControlMessage(std::string_view text, uint64_t now_ms);
  void OnDataReceived(uint8_t key_id, uint64_t now_ms);

  ControlSessionState state_ = ControlSessionState::kIdle;
  PushOptions push_options_;
  std::optional<DataChannelCipher> cipher_;
  // The newest data keys. After a renegotiation the previous ones move to lame_duck_, where they
  // can still open packets until they expire.
  std::optional<DataKeySlot> primary_;
  std::optional<DataKeySlot> lame_duck_;
  // The key id to send data with; for a while after a renegotiation this is the lame duck's id,
  // not the primary's.
  uint8_t send_key_id_ = 0;
  std::string peer_common_name_;
  ControlCounters counters_;

 private:
  // True from a successful Start until the first fatal event.
  bool Running() const {
    return state_ != ControlSessionState::kIdle && state_ != ControlSessionState::kEnded;
  }
  void Emit(ControlEventKind kind, uint8_t key_id, std::string text = {}, std::string detail = {});
  void End(ControlEventKind kind, std::string text);
  void Fatal(ControlErrorKind kind, std::string text);
  void Process();
  void TakePeerReset();
  void OnKeyActive();
  void OnKeyFailed(const ControlError& error);
  void HandleMessage(std::span<const uint8_t> bytes);
  void TakePushReply(std::span<const uint8_t> bytes);
  void ApplyPushReply();
  void SendPushRequest();
  bool DeriveKeys(DataKeySlot& slot);
  void InstallRenegotiatedKeys();
  void BeginRenegotiation(uint8_t key_id);
  void RetireLameDuck();
  void Flush();

  ControlSessionConfig settings_;  // without the private key
  std::string peer_info_;
  std::unique_ptr<TlsClientContext> tls_context_;
  TlsCryptV2ClientKey client_key_;
  size_t max_payload_ = 0;

  SteppedClock clock_;
  std::optional<TlsCrypt> tls_crypt_;
  SessionId own_session_;
  // Empty until the first accepted packet; from then on a packet with another session id is
  // dropped.
  std::optional<SessionId> server_session_;
  // The one negotiation in progress or last completed; a renegotiation replaces it, while the data
  // keys live on in the slots above.
  std::unique_ptr<KeyState> key_;
  std::optional<uint32_t> highest_sent_id_;  // of key_, to count retransmissions

  // Options gathered from the parts of a push reply until the last part arrives.
  std::vector<std::string> push_lines_;
  size_t push_bytes_ = 0;
  uint64_t push_next_ms_ = 0;
  uint64_t push_deadline_ms_ = 0;
  // When set, the time at which sending moves to the primary key even if no data has arrived on
  // it.
  std::optional<uint64_t> send_switch_ms_;

  std::deque<std::vector<uint8_t>> outgoing_;
  std::deque<ControlEvent> events_;
  // This and body_ are buffers reused from call to call; their content means nothing between
  // calls.
  std::vector<OutgoingControl> collected_;
  std::vector<uint8_t> body_;
};

bool ControlSessionImpl::Init(const ControlSessionConfig& config, ControlError& error) {
  if (config.data_ciphers.empty()) {
    error = {ControlErrorKind::kConfig, "no data ciphers"};
    return false;
  }
  // Refusing unknown names here means that a pushed cipher found in this list can later be looked
  // up without failing.
  for (const std::string& name : config.data_ciphers) {
    if (!DataChannelCipher::ByName(name)) {
      error = {ControlErrorKind::kConfig, "unsupported data cipher: " + name};
      return false;
    }
  }
  if (config.max_control_datagram < kMinControlDatagram ||
      config.max_control_datagram > kMaxControlDatagram) {
    error = {ControlErrorKind::kConfig, "control datagram size out of range"};
    return false;
  }
  const std::optional<TlsCryptV2ClientKey> client_key =
      ParseTlsCryptV2ClientKey(config.tls_crypt_v2_key_pem);
  if (!client_key) {
    error = {ControlErrorKind::kConfig, "tls-crypt-v2 client key unreadable"};
    return false;
  }
  // IV_PROTO and IV_CIPHERS are always sent, the other fields only when set; the caller's extras
  // go last.
  std::vector<std::pair<std::string, std::string>> lines;
  const PeerInfo& info = config.peer_info;
  if (!info.version.empty()) lines.emplace_back("IV_VER", info.version);
  if (!info.platform.empty()) lines.emplace_back("IV_PLAT", info.platform);
  lines.emplace_back("IV_PROTO", std::to_string(info.proto_flags));
  lines.emplace_back("IV_CIPHERS", JoinCiphers(config.data_ciphers));
  if (info.mtu) lines.emplace_back("IV_MTU", std::to_string(*info.mtu));
  if (!info.gui_version.empty()) lines.emplace_back("IV_GUI_VER", info.gui_version);
  lines.insert(lines.end(), info.extras.begin(), info.extras.end());
  std::string bad;
  std::optional<std::string> peer_info = BuildPeerInfo(lines, bad);
  if (!peer_info) {
    error = {ControlErrorKind::kConfig, "peer-info line not allowed: " + bad};
    return false;
  }
  if (!IsPrintable(config.options_string) ||
      config.options_string.size() >= kMaxOptionsStringSize) {
    error = {ControlErrorKind::kConfig, "options string not usable"};
    return false;
  }
  tls_context_ = TlsClientContext::Create(
      config.ca_pem, config.cert_pem, config.key_pem, config.tls_version_min,
      TlsPeerPolicy{config.verify_x509_name, config.verify_x509_type,
                    config.remote_cert_tls_server},
      error);
  if (!tls_context_) return false;
  // Copied field by field so that the PEM texts, the private key among them, do not stay in
  // settings_.
  settings_.data_ciphers = config.data_ciphers;
  settings_.options_string = config.options_string;
  settings_.pull_filters = config.pull_filters;
  settings_.max_control_datagram = config.max_control_datagram;
  settings_.hand_window_ms = config.hand_window_ms;
  settings_.push_retry_ms = config.push_retry_ms;
  settings_.transition_window_ms = config.transition_window_ms;
  settings_.send_switch_grace_ms = config.send_switch_grace_ms;
  peer_info_ = std::move(*peer_info);
  client_key_ = std::move(*client_key);
  // What is left for the payload with a full set of piggybacked acks. For a 1500-byte datagram
  // that is 1471 minus the tls-crypt minimum. The range check above keeps this unsigned
  // subtraction from starting with a tiny size.
  max_payload_ = config.max_control_datagram - kTlsCryptMinPacketSize - kBodyOverhead;
  return true;
}

// Works only from kIdle, so a session cannot be started twice; a new connection needs a new
// object.
bool ControlSessionImpl::Start(uint64_t now_ms, uint32_t unix_time_s) {
  if (state_ != ControlSessionState::kIdle) return false;
  // The clock must be set first, because the wrapper and the key state created below both read it.
  clock_.Advance(now_ms);
  const std::optional<SessionId> own = NewSessionId();
  if (!own) return false;
  own_session_ = *own;
  std::optional<TlsCrypt> crypt =
      TlsCrypt::Create(TlsCryptRole::kClient, client_key_.kc, client_key_.wrapped, unix_time_s,
                       kTlsCryptV2ClientFirstPacketId, clock_);
  // The wrapper holds its own copy; ours goes (the buffer wipes itself when released).
  platform::SecretBytes().swap(client_key_.kc);
  if (!crypt) return false;
  tls_crypt_.emplace(std::move(*crypt));
  // now_ms becomes the start of the first key's negotiation, from which OnTimer measures the hand
  // window.
  key_ = std::make_unique<KeyState>(0, clock_, own_session_, max_payload_, now_ms);
  if (!key_->channel().QueueMessage(Opcode::kControlHardResetClientV3, {})) return false;
  state_ = ControlSessionState::kResetSent;
  Flush();
  return true;
}

void ControlSessionImpl::Emit(ControlEventKind kind, uint8_t key_id, std::string text,
                              std::string detail) {
  ControlEvent event;
  event.kind = kind;
  event.key_id = key_id;
  event.text = std::move(text);
  event.detail = std::move(detail);
  events_.push_back(std::move(event));
}

// For endings the server announces, such as AUTH_FAILED or RESTART; the text is the server's
// reason. Failures found on this side go through Fatal, which fills the error field instead.
void ControlSessionImpl::End(ControlEventKind kind, std::string text) {
  Emit(kind, key_ ? key_->key_id() : 0, std::move(text));
  events_.back().fatal = true;
  state_ = ControlSessionState::kEnded;
}

void ControlSessionImpl::Fatal(ControlErrorKind kind, std::string text) {
  Emit(ControlEventKind::kError, key_ ? key_->key_id() : 0);
  events_.back().error = {kind, std::move(text)};
  events_.back().fatal = true;
  state_ = ControlSessionState::kEnded;
}

// Checks run from cheap to costly, and nothing in the packet changes the session before Unwrap has
// accepted it. Each refused packet is counted, either as dropped or as a tls-crypt failure.
void ControlSessionImpl::OnControlDatagram(std::span<const uint8_t> datagram, uint64_t now_ms) {
  if (!Running() || datagram.empty()) return;
  clock_.Advance(now_ms);
  const std::optional<OpcodeByte> first = ParseOpcodeByte(datagram[0]);
  if (!first || IsDataOpcode(first->opcode)) {
    ++counters_.dropped;
    return;
  }
  // The decrypted body lands in body_, and the parsed payload below is a view into it, so body_
  // must stay untouched until the channel has taken the packet.
  const std::optional<UnwrappedControl> unwrapped = tls_crypt_->Unwrap(datagram, body_);
  if (!unwrapped) {
    ++counters_.tls_crypt_failures;
    return;
  }
  const ControlHeader& header = unwrapped->header;
  const std::optional<ControlBody> body = ParseControlBody(header.opcode, body_);
  // Only opcodes a server sends are let through; a client's own reset coming back is dropped.
  const bool from_server = header.opcode == Opcode::kControlHardResetServerV2 ||
                           header.opcode == Opcode::kControlSoftResetV1 ||
                           header.opcode == Opcode::kControlV1 ||
                           header.opcode == Opcode::kAckV1;
  if (!body || !from_server || (server_session_ && header.session != *server_session_)) {
    ++counters_.dropped;
    return;
  }
  if (header.key_id != key_->key_id()) {
    // After a failed renegotiation the old data key still runs, so the server's next try (on
    // the key id after the failed one) must be taken too, or the session dies with that key.
    const bool current_done = key_->phase() == KeyPhase::kActive ||
                              (key_->phase() == KeyPhase::kFailed && primary_.has_value());
    // With key 0 active, a soft reset on key id 1 starts a renegotiation. A soft reset on id 2, or
    // any other packet whose key id is not the current one, is dropped.
    const bool renegotiation = header.opcode == Opcode::kControlSoftResetV1 &&
                               state_ == ControlSessionState::kActive && current_done &&
                               header.key_id == NextKeyId(key_->key_id());
    if (!renegotiation) {
      ++counters_.dropped;
      return;
    }
    BeginRenegotiation(header.key_id);
  }
  // Only a wrong session id stops here. Other verdicts go on to Process, whose Flush sends
  // whatever the channel now has ready.
  if (key_->channel().OnPacket(header, *body) == ControlVerdict::kWrongSession) {
    ++counters_.dropped;
    return;
  }
  // The id is adopted only after the channel has accepted the packet, so a refused packet cannot
  // fix the session to the wrong peer.
  if (!server_session_) {
    server_session_ = header.session;
    Emit(ControlEventKind::kServerResponded, header.key_id);
  }
  Process();
}

// Runs before the triggering packet is given to the channel, so that packet lands in the new key
// state. The server's id is already known and is set at once; our own soft reset is queued as the
// answer.
void ControlSessionImpl::BeginRenegotiation(uint8_t key_id) {
  key_ = std::make_unique<KeyState>(key_id, clock_, own_session_, max_payload_, clock_.NowMs());
  key_->channel().SetRemoteSession(*server_session_);
  key_->channel().QueueMessage(Opcode::kControlSoftResetV1, {});
  // The mark belongs to the old key state's message ids; kept, it would make new messages look
  // like retransmissions.
  highest_sent_id_.reset();
  Emit(ControlEventKind::kRenegotiationStarted, key_id);
}

// Takes the server's reset out of the channel and starts TLS on it. Other messages popped while
// waiting are discarded.
void ControlSessionImpl::TakePeerReset() {
  ReliableMessage message;
  while (key_->channel().PopControlMessage(message)) {
    // The first key is opened by a hard reset, later ones by a soft reset.
    const Opcode expected = key_->key_id() == 0 ? Opcode::kControlHardResetServerV2
                                                : Opcode::kControlSoftResetV1;
    if (message.opcode != expected || key_->phase() != KeyPhase::kWaitPeerReset) continue;
    bool resend_wrapped_key = false;
    // Only the hard reset is searched for early negotiation records. Their flag can ask the client
    // to send its wrapped key again, which StartTls is told about.
    if (key_->key_id() == 0) {
      const std::optional<EarlyNegotiation> negotiation = ParseEarlyNegotiation(message.payload);
      if (!negotiation) {
        Fatal(ControlErrorKind::kTlsHandshake, "malformed records in the server's reset");
        return;
      }
      resend_wrapped_key = negotiation->flags_present && negotiation->resend_wrapped_key();
    }
    ControlError error;
    if (!key_->StartTls(*tls_context_, resend_wrapped_key, settings_.options_string, peer_info_,
                        error)) {
      OnKeyFailed(error);
      return;
    }
    // A renegotiation runs while the session is kActive and must leave that state alone, so only
    // the first handshake moves it.
    if (state_ == ControlSessionState::kResetSent) state_ = ControlSessionState::kTlsHandshake;
  }
}

// One round of progress after a packet. The order is deliberate: the reset may start TLS, TLS may
// make the key active, and only then are the decrypted messages handled.
void ControlSessionImpl::Process() {
  TakePeerReset();
  if (!Running()) return;
  KeyStateProgress progress;
  key_->Pump(progress);
  if (progress.tls_established) {
    peer_common_name_ = key_->tls()->peer_common_name();
    Emit(ControlEventKind::kTlsEstablished, key_->key_id(), peer_common_name_,
         key_->tls()->Description());
    if (state_ == ControlSessionState::kTlsHandshake) state_ = ControlSessionState::kKeyExchange;
  }
  // Must precede the messages: a push reply decrypted in the same round is accepted only in
  // kPushWait, which OnKeyActive sets.
  if (progress.became_active) OnKeyActive();
  for (const platform::SecretBytes& message : progress.messages) {
    // A message such as AUTH_FAILED can end the session, and those after it are then dropped.
    if (!Running()) break;
    HandleMessage(message);
  }
  // Reported after the messages, so the server's stated reason wins over a TLS error that came in
  // the same round.
  if (progress.error && Running()) OnKeyFailed(*progress.error);
  // Also runs when a message has just ended the session, so packets still waiting in the channel
  // reach the outgoing queue.
  Flush();
}

void ControlSessionImpl::OnKeyActive() {
  const uint8_t key_id = key_->key_id();
  Emit(ControlEventKind::kKeyStateActive, key_id);
  // Options are requested once, on the first key. Later keys reuse the pushed options and cipher
  // and go straight to key derivation.
  if (key_id == 0) {
    state_ = ControlSessionState::kPushWait;
    // The wait for the push reply gets a full hand window of its own, counted from now.
    push_deadline_ms_ = clock_.NowMs() + settings_.hand_window_ms;
    SendPushRequest();
  } else {
    InstallRenegotiatedKeys();
  }
}

void ControlSessionImpl::OnKeyFailed(const ControlError& error) {
  // Marks the key failed in both cases, which takes its hand window and retransmissions out of
  // OnTimer and NextDeadlineMs.
  key_->Fail();
  if (state_ != ControlSessionState::kActive) {
    Fatal(error.kind, error.text);
    return;
  }
  // A failed renegotiation leaves the current keys working until they expire.
  Emit(ControlEventKind::kError, key_->key_id());
  events_.back().error = {ControlErrorKind::kRenegotiation,
                          std::string(ControlErrorName(error.kind)) + ": " + error.text};
}

void ControlSessionImpl::SendPushRequest() {
  static constexpr std::string_view kPushRequest = "PUSH_REQUEST";
  key_->WriteMessage({reinterpret_cast<const uint8_t*>(kPushRequest.data()), kPushRequest.size()});
  push_next_ms_ = clock_.NowMs() + settings_.push_retry_ms;
}

// Runs for each decrypted text. One that does not parse or has an unknown keyword is ignored, so a
// newer server can say more without breaking the session.
void ControlSessionImpl::HandleMessage(std::span<const uint8_t> bytes) {
  const std::optional<ControlMessage> message = ParseControlMessage(bytes);
  if (!message) return;
  const uint8_t key_id = key_->key_id();
  switch (message->kind) {
    case ControlMessageKind::kPushReply:
      // Passes the raw bytes, because ParsePushReply reads the keyword and the options itself.
      TakePushReply(bytes);
      break;
    case ControlMessageKind::kAuthFailed:
      End(ControlEventKind::kAuthFailed, message->text);
      break;
    case ControlMessageKind::kAuthPending: {
      // Without a usable timeout the server gets one more hand window. "timeout 300" asks for
      // 300000 ms; anything above 1800000 ms is cut to that.
      const uint64_t extension = std::min(
          AuthPendingTimeoutMs(message->text).value_or(settings_.hand_window_ms),
          kMaxAuthPendingMs);
      // The larger value wins, so a short timeout cannot pull the existing deadline closer.
      push_deadline_ms_ = std::max(push_deadline_ms_, clock_.NowMs() + extension);
      Emit(ControlEventKind::kAuthPending, key_id, message->text);
      break;
    }
    case ControlMessageKind::kRestart:
      End(ControlEventKind::kRestart, message->text);
      break;
    case ControlMessageKind::kHalt:
      End(ControlEventKind::kHalt, message->text);
      break;
    case ControlMessageKind::kExit:
      End(ControlEventKind::kExit, message->text);
      break;
    case ControlMessageKind::kInfo:
      Emit(ControlEventKind::kInfo, key_id, message->text);
      break;
    case ControlMessageKind::kInfoPre:
      Emit(ControlEventKind::kInfoPre, key_id, message->text);
      break;
    case ControlMessageKind::kUnknown:
      break;
  }
}

void ControlSessionImpl::TakePushReply(std::span<const uint8_t> bytes) {
  // Pushes come once per connection; later copies (answers to repeated requests) change nothing.
  if (state_ != ControlSessionState::kPushWait) return;
  std::optional<PushReplyPart> part = ParsePushReply(bytes);
  if (!part) return;
  // Counts across all parts, so many small continuations reach the limit just as one large one
  // would.
  push_bytes_ += bytes.size();
  if (push_bytes_ > kMaxPushReplyBytes) {
    Fatal(ControlErrorKind::kBadPushValue, "push reply continues beyond any sane size");
    return;
  }
  // Lines are only collected here; nothing takes effect until the last part is in.
  for (std::string& line : part->options) push_lines_.push_back(std::move(line));
  if (!part->more_follows) ApplyPushReply();
}

// Turns the collected lines into settings and the first data keys. Each failure is fatal, since
// without an accepted reply there is nothing to fall back on.
void ControlSessionImpl::ApplyPushReply() {
  PushOptions options;
  const PushOptionsResult result = ApplyPushOptions(push_lines_, settings_.pull_filters, options);
  push_lines_.clear();
  switch (result.error) {
    case PushOptionsError::kNone:
      break;
    case PushOptionsError::kRejectedByFilter:
      Fatal(ControlErrorKind::kPushRejected,
            "Pushed option rejected by filter: '" + result.detail + "'");
      return;
    case PushOptionsError::kCompressionPushed:
      Fatal(ControlErrorKind::kCompressionRefused,
            "server pushed compression ('" + result.detail + "'), which is not allowed");
      return;
    case PushOptionsError::kBadValue:
      Fatal(ControlErrorKind::kBadPushValue, "malformed pushed option: '" + result.detail + "'");
      return;
  }
  if (!options.cipher) {
    Fatal(ControlErrorKind::kCipherNotAllowed, "server pushed no data cipher");
    return;
  }
  const auto& allowed = settings_.data_ciphers;
  // The server chooses the cipher, but only from the list this client offered.
  if (std::find(allowed.begin(), allowed.end(), *options.cipher) == allowed.end()) {
    Fatal(ControlErrorKind::kCipherNotAllowed, "negotiated cipher not allowed: " + *options.cipher);
    return;
  }
  // The cipher and the options must be stored before DeriveKeys, which reads both.
  cipher_ = DataChannelCipher::ByName(*options.cipher);
  push_options_ = std::move(options);
  DataKeySlot slot;
  slot.key_id = key_->key_id();
  if (!DeriveKeys(slot)) {
    Fatal(ControlErrorKind::kKeyDerivation, "data channel keys could not be derived");
    return;
  }
  primary_ = std::move(slot);
  send_key_id_ = primary_->key_id;
  // The state changes before the events are queued; a caller that reads kDataKeysReady finds the
  // keys already in place.
  state_ = ControlSessionState::kActive;
  Emit(ControlEventKind::kPushReply, key_->key_id());
  Emit(ControlEventKind::kDataKeysReady, key_->key_id());
}

// Key material comes from the TLS exporter when the pushed options ask for it, otherwise from the
// older derivation over both sides' random sources and session ids. The older way needs the
// server's key block, and without it the result is false. The slot is filled only on success.
bool ControlSessionImpl::DeriveKeys(DataKeySlot& slot) {
  platform::SecretBytes material;
  const bool derived =
      push_options_.UseTlsEkm()
          ? key_->tls()->ExportKeyMaterial(material)
          : key_->server_block() &&
                DeriveLegacyKeyMaterial(key_->client_source(), *key_->server_block(),
                                        own_session_, *server_session_, material);
  if (!derived) return false;
  std::optional<DataChannelKeys> keys =
      DataChannelKeys::FromKeyMaterial(material, *cipher_, DataChannelRole::kClient);
  if (!keys) return false;
  slot.keys = std::move(*keys);
  slot.ready_ms = clock_.NowMs();
  return true;
}

void ControlSessionImpl::InstallRenegotiatedKeys() {
  DataKeySlot slot;
  slot.key_id = key_->key_id();
  // On failure the method returns before any slot is touched, so data continues on the present
  // keys.
  if (!cipher_ || !DeriveKeys(slot)) {
    OnKeyFailed({ControlErrorKind::kKeyDerivation, "data channel keys could not be derived"});
    return;
  }
  // Called first so that no more than two slots are ever held: a lame duck left from an earlier
  // renegotiation makes room for the present primary.
  RetireLameDuck();
  lame_duck_ = std::move(primary_);
  // The old key's time runs from the start of this renegotiation, not from its end, so a slow
  // handshake uses up part of the window. A primary key exists here because renegotiation begins
  // only in kActive.
  lame_duck_->expires_ms = key_->began_ms() + settings_.transition_window_ms;
  primary_ = std::move(slot);
  // The server keeps sending on the old key until it has finished the new one; so do we.
  send_key_id_ = lame_duck_->key_id;
  send_switch_ms_ = clock_.NowMs() + settings_.send_switch_grace_ms;
  Emit(ControlEventKind::kDataKeysReady, primary_->key_id);
}

void ControlSessionImpl::RetireLameDuck() {
  if (!lame_duck_) return;
  const uint8_t key_id = lame_duck_->key_id;
  lame_duck_.reset();
  // If data was still being sent on the retired key, sending moves to the primary now, as the id
  // would otherwise name a slot that is gone. The planned switch is then no longer needed.
  if (primary_ && send_key_id_ == key_id) {
    send_key_id_ = primary_->key_id;
    send_switch_ms_.reset();
  }
  Emit(ControlEventKind::kDataKeyRetired, key_id);
}

// Safe to call early or late, because each step compares now_ms with its own deadline.
void ControlSessionImpl::OnTimer(uint64_t now_ms) {
  if (!Running()) return;
  clock_.Advance(now_ms);
  const KeyPhase phase = key_->phase();
  // An active or failed key has no negotiation left to time out.
  if (phase != KeyPhase::kActive && phase != KeyPhase::kFailed &&
      now_ms >= key_->began_ms() + settings_.hand_window_ms) {
    // A server that answered and then went silent has refused us without a word (it drops the
    // alert for a client certificate it rejects); one that never answered may just be unreachable.
    const ControlErrorKind kind = phase == KeyPhase::kWaitPeerReset
                                      ? ControlErrorKind::kHandshakeTimeout
                                      : ControlErrorKind::kTlsHandshake;
    OnKeyFailed({kind,
                 "TLS key negotiation failed to occur within " +
                     std::to_string(settings_.hand_window_ms / 1000) +
                     " seconds (check your network connectivity)"});
    // On the first key the timeout has ended the session; after a failed renegotiation the work
    // continues for the old keys.
    if (!Running()) return;
  }
  if (state_ == ControlSessionState::kPushWait) {
    if (now_ms >= push_deadline_ms_) {
      Fatal(ControlErrorKind::kPushTimeout, "No reply from server to push requests");
      return;
    }
    if (now_ms >= push_next_ms_) SendPushRequest();
  }
  // The expiry can be read directly, because InstallRenegotiatedKeys sets it whenever it fills
  // this slot.
  if (lame_duck_ && now_ms >= *lame_duck_->expires_ms) RetireLameDuck();
  // The fallback for a quiet server: with no data seen on the new key, sending still moves to it
  // once the grace period is over.
  if (send_switch_ms_ && now_ms >= *send_switch_ms_) {
    send_switch_ms_.reset();
    if (primary_) send_key_id_ = primary_->key_id;
  }
  Flush();
}

// The earliest time at which OnTimer has something to do, or nullopt when the session is not
// running. A deadline added to OnTimer must be added here as well, or the caller may sleep past
// it.
std::optional<uint64_t> ControlSessionImpl::NextDeadlineMs() const {
  if (!Running()) return std::nullopt;
  std::optional<uint64_t> next;
  const auto consider = [&next](uint64_t at) { next = next ? std::min(*next, at) : at; };
  // A failed key is left out entirely; its old deadlines would otherwise stay due and wake the
  // caller over and over.
  if (key_->phase() != KeyPhase::kFailed) {
    if (const std::optional<uint64_t> retransmit = key_->channel().NextDeadlineMs()) {
      consider(*retransmit);
    }
    if (key_->phase() != KeyPhase::kActive) consider(key_->began_ms() + settings_.hand_window_ms);
  }
  if (state_ == ControlSessionState::kPushWait) {
    consider(push_next_ms_);
    consider(push_deadline_ms_);
  }
  if (lame_duck_) consider(*lame_duck_->expires_ms);
  if (send_switch_ms_) consider(*send_switch_ms_);
  return next;
}

// Moves what the channel wants to send into the outgoing queue, each packet wrapped under the
// current key id. Nothing goes to a socket here; the caller fetches the datagrams with
// PopOutgoing.
void ControlSessionImpl::Flush() {
  if (!key_ || !tls_crypt_) return;
  collected_.clear();
  key_->channel().CollectOutgoing(collected_);
  for (const OutgoingControl& packet : collected_) {
    // The body is read back only to find its message id. Ack packets have none and are not
    // counted.
    if (const std::optional<ControlBody> body = ParseControlBody(packet.opcode, packet.body);
        body && body->message_id) {
      // Ids sent as 0, 1, 1 give one retransmission and leave the mark at 1.
      if (highest_sent_id_ && *body->message_id <= *highest_sent_id_) {
        ++counters_.retransmissions;
      } else {
        highest_sent_id_ = *body->message_id;
      }
    }
    const ControlHeader header{packet.opcode, key_->key_id(), own_session_};
    std::vector<uint8_t> datagram;
    if (tls_crypt_->Wrap(header, packet.body, datagram)) outgoing_.push_back(std::move(datagram));
  }
}

// Does not look at the state, so datagrams queued before the end can still be sent.
bool ControlSessionImpl::PopOutgoing(std::vector<uint8_t>& datagram) {
  if (outgoing_.empty()) return false;
  datagram = std::move(outgoing_.front());
  outgoing_.pop_front();
  return true;
}

// Also works after the end, which is how the caller gets to see the fatal event.
bool ControlSessionImpl::PopEvent(ControlEvent& event) {
  if (events_.empty()) return false;
  event = std::move(events_.front());
  events_.pop_front();
  return true;
}

// Allowed only once the first key is active, and only for printable text of 1 to 2047 characters.
// False means the text was not taken, and the caller keeps responsibility for it.
bool ControlSessionImpl::SendControlMessage(std::string_view text, uint64_t now_ms) {
  const bool ready =
      state_ == ControlSessionState::kPushWait || state_ == ControlSessionState::kActive;
  if (!ready || text.empty() || text.size() > kMaxControlMessageText || !IsPrintable(text)) {
    return false;
  }
  clock_.Advance(now_ms);
  // During or after a failed renegotiation no TLS session can carry it; a queued text could
  // die unsent with the session, so the caller is told now and can take another way.
  if (key_->phase() != KeyPhase::kActive ||
      !key_->WriteMessage({reinterpret_cast<const uint8_t*>(text.data()), text.size()})) {
    return false;
  }
  Flush();
  return true;
}

// Data arriving on the primary key shows that the server has finished it, so sending switches at
// once and the timed switch is cancelled. Data on the old key changes nothing.
void ControlSessionImpl::OnDataReceived(uint8_t key_id, uint64_t now_ms) {
  clock_.Advance(now_ms);
  if (primary_ && key_id == primary_->key_id && send_key_id_ != key_id) {
    send_key_id_ = key_id;
    send_switch_ms_.reset();
  }
}

// Returns nullptr with the reason in error, so a caller does not get a session whose configuration
// failed.
std::unique_ptr<ControlSession> ControlSession::Create(const ControlSessionConfig& config,
                                                       ControlError& error) {
  auto impl = std::make_unique<ControlSessionImpl>();
  if (!impl->Init(config, error)) return nullptr;
  return std::unique_ptr<ControlSession>(new ControlSession(std::move(impl)));
}

ControlSession::ControlSession(std::unique_ptr<ControlSessionImpl> impl)
    : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete ControlSessionImpl type.
ControlSession::~ControlSession() = default;

bool ControlSession::Start(uint64_t now_ms, uint32_t unix_time_s) {
  return impl_->Start(now_ms, unix_time_s);
}
void ControlSession::OnControlDatagram(std::span<const uint8_t> datagram, uint64_t now_ms) {
  impl_->OnControlDatagram(datagram, now_ms);
}
void ControlSession::OnTimer(uint64_t now_ms) { impl_->OnTimer(now_ms); }
std::optional<uint64_t> ControlSession::NextDeadlineMs() const { return impl_->NextDeadlineMs(); }
bool ControlSession::PopOutgoing(std::vector<uint8_t>& datagram) {
  return impl_->PopOutgoing(datagram);
}
bool ControlSession::PopEvent(ControlEvent& event) { return impl_->PopEvent(event); }
bool ControlSession::SendControlMessage(std::string_view text, uint64_t now_ms) {
  return impl_->SendControlMessage(text, now_ms);
}
void ControlSession::OnDataReceived(uint8_t key_id, uint64_t now_ms) {
  impl_->OnDataReceived(key_id, now_ms);
}
ControlSessionState ControlSession::state() const { return impl_->state_; }
const PushOptions& ControlSession::push_options() const { return impl_->push_options_; }
// Null until a push reply has named an allowed cipher.
const DataChannelCipher* ControlSession::data_cipher() const {
  return impl_->cipher_ ? &*impl_->cipher_ : nullptr;
}
// Looks in both slots, so packets under the old key can still be opened during the transition. The
// pointer leads into the session's own slot, which a renegotiation or a retirement moves or
// clears; fetch it again after each call that drives the session.
const DataKeySlot* ControlSession::DataKey(uint8_t key_id) const {
  if (impl_->primary_ && impl_->primary_->key_id == key_id) return &*impl_->primary_;
  if (impl_->lame_duck_ && impl_->lame_duck_->key_id == key_id) return &*impl_->lame_duck_;
  return nullptr;
}
const DataKeySlot* ControlSession::PrimaryDataKey() const {
  return impl_->primary_ ? &*impl_->primary_ : nullptr;
}
const DataKeySlot* ControlSession::LameDuckDataKey() const {
  return impl_->lame_duck_ ? &*impl_->lame_duck_ : nullptr;
}
// Starts at 0 and means something only once a primary key exists.
uint8_t ControlSession::SendKeyId() const { return impl_->send_key_id_; }
const std::string& ControlSession::peer_common_name() const { return impl_->peer_common_name_; }
const ControlCounters& ControlSession::counters() const { return impl_->counters_; }

}  // namespace kivovpn::ovpn
