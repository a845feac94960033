// Fuzzes a whole client control session, driven without sockets on a fixed clock, against a
// server side (control_session_peer.h) that keeps up TLS and the reliability layer by itself.
// The input is a byte of options (server TLS 1.2 only, client TLS 1.3 at least, the control
// datagram size) and then records (u8 action, u16 length, payload) telling what the server does:
// a raw datagram, a packet of any make, its hard reset with the given records, a TLS record (the
// key method block, control messages, push replies in parts), its TLS close, a renegotiation, time
// passing, old datagrams again; or what the client does: send a control message, see data on a
// key.
//
// Checked after each step: every datagram the client sends authenticates and decodes at its
// server; no event follows the one that ended the session, and the session has ended exactly
// when that event came; nothing the server says is reported as a local fault (configuration,
// internal); an active session has a cipher and keys for the key id it sends with, and the data
// keys are there exactly as the ready and retired events of the step said; a timer call
// leaves no deadline at or before its time; an ended session has no deadline.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/control_session.h"
#include "windows/runner/ovpn/fuzz/control_session_peer.h"
#include "windows/runner/ovpn/testing/test_pki.h"
#include "windows/runner/ovpn/tls_crypt.h"
#include "windows/runner/ovpn/tls_crypt_v2_client_key.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace {

using namespace kivovpn::ovpn;

constexpr size_t kMaxRecords = 64;
constexpr size_t kMaxExchangeRounds = 32;
constexpr size_t kMaxHistory = 256;
constexpr uint64_t kStartMs = 1'000;
constexpr uint32_t kUnixTime = 1'700'000'000;
constexpr std::array<size_t, 8> kDatagramSizes = {1200, 256, 400, 576, 1000, 1500, 300, 800};

enum class Action : uint8_t {
  kRawDatagram,
  kServerPacket,
  kServerHardReset,
  kServerTls,
  kRenegotiate,
  kTimer,
  kReplay,
  kClientMessage,
  kDataReceived,
  kServerTlsClose,
  kCount,
};

// Made once: the PKI, the client's configuration and the server's TLS contexts.
struct Fixture {
  ControlSessionConfig config;
  std::vector<uint8_t> kc;
  std::vector<uint8_t> wrapped_key;
  UniqueSslContext server_tls13;
  UniqueSslContext server_tls12;
};
Fixture* fixture = nullptr;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "control session fuzzer: %s\n", what);
  std::abort();
}

UniqueSslContext ServerContext(const testing::TestPki& pki, bool tls12_only) {
  UniqueSslContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) Die("no server TLS context");
  const std::string& cert = pki.server_certificate_pem();
  const auto& key = pki.server_key_pem();
  UniqueBio cert_bio(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
  UniqueBio key_bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  X509* x509 = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  const bool loaded = x509 != nullptr && pkey != nullptr &&
                      SSL_CTX_use_certificate(context.get(), x509) == 1 &&
                      SSL_CTX_use_PrivateKey(context.get(), pkey) == 1;
  X509_free(x509);
  EVP_PKEY_free(pkey);
  if (!loaded) Die("server certificate or key not usable");
  // The client's certificate is asked for (so it is sent) and taken as it is.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_num_tickets(context.get(), 0);
  if (tls12_only) SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
  return context;
}

std::string ClientKeyPem(std::span<const uint8_t> kc, std::span<const uint8_t> wrapped_key) {
  std::vector<uint8_t> body(kc.begin(), kc.end());
  body.insert(body.end(), wrapped_key.begin(), wrapped_key.end());
  UniqueBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), std::string(kTlsCryptV2ClientKeyPemName).c_str(), "",
                            body.data(), static_cast<long>(body.size())) <= 0) {
    Die("client key not written");
  }
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(size));
}

class SessionRun {
 public:
  SessionRun(std::unique_ptr<ControlSession> session,
             std::unique_ptr<fuzzing::ControlSessionPeer> peer, kivovpn::platform::FakeClock& clock,
             size_t max_datagram)
      : session_(std::move(session)),
        peer_(std::move(peer)),
        clock_(clock),
        max_datagram_(max_datagram) {}

  void Start() {
    if (!session_->Start(now_, kUnixTime)) Die("start failed");
    Exchange();
    Check();
  }

  void Step(Action action, std::span<const uint8_t> payload) {
    switch (action) {
      case Action::kRawDatagram:
        Deliver(payload);
        break;
      case Action::kServerPacket:
        if (!payload.empty()) peer_->SendPacket(payload[0], payload.subspan(1));
        break;
      case Action::kServerHardReset:
        peer_->SendHardReset(payload);
        break;
      case Action::kServerTls:
        peer_->WriteTls(payload);
        break;
      case Action::kRenegotiate:
        peer_->Renegotiate();
        break;
      case Action::kTimer:
        Timer(payload);
        break;
      case Action::kReplay:
        for (const uint8_t pick : payload) {
          if (history_.empty()) break;
          const std::vector<uint8_t> datagram = history_[pick % history_.size()];
          Deliver(datagram);
        }
        break;
      case Action::kClientMessage: {
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        const ControlSessionState state = session_->state();
        if (session_->SendControlMessage(text, now_) && state != ControlSessionState::kPushWait &&
            state != ControlSessionState::kActive) {
          Die("control message taken outside the push wait and active states");
        }
        break;
      }
      case Action::kDataReceived:
        session_->OnDataReceived(payload.empty() ? 0 : payload[0] & 7, now_);
        break;
      case Action::kServerTlsClose:
        peer_->CloseTls();
        break;
      case Action::kCount:
        break;
    }
    Exchange();
    Check();
  }

 private:
  // Without a payload to the session's next deadline, else ahead by the payload's number.
  void Timer(std::span<const uint8_t> payload) {
    if (payload.empty()) {
      const std::optional<uint64_t> next = session_->NextDeadlineMs();
      if (!next) return;
      now_ = std::max(now_, *next);
    } else {
      uint32_t step = 0;
      for (size_t i = 0; i < payload.size() && i < 4; ++i) step = step << 8 | payload[i];
      now_ += step & 0x03FF'FFFF;  // up to about 18 hours
    }
    clock_.Set(now_);
    session_->OnTimer(now_);
    if (const std::optional<uint64_t> next = session_->NextDeadlineMs(); next && *next <= now_) {
      Die("a deadline at or before the time the timer ran");
    }
  }

  void Deliver(std::span<const uint8_t> datagram) {
    session_->OnControlDatagram(datagram, now_);
    if (history_.size() < kMaxHistory) history_.emplace_back(datagram.begin(), datagram.end());
  }

  // Both sides' traffic until neither has anything more to send.
  void Exchange() {
    std::vector<uint8_t> datagram;
    std::vector<std::vector<uint8_t>> from_server;
    for (size_t round = 0; round < kMaxExchangeRounds; ++round) {
      bool moved = false;
      while (session_->PopOutgoing(datagram)) {
        moved = true;
        const uint8_t opcode = datagram[0] >> 3;
        const bool carries_key =
            opcode == static_cast<uint8_t>(Opcode::kControlHardResetClientV3) ||
            opcode == static_cast<uint8_t>(Opcode::kControlWkcV1);
        if (!carries_key && datagram.size() > max_datagram_) Die("datagram above the size limit");
        if (!peer_->Receive(datagram)) Die("a datagram the server cannot take");
      }
      from_server.clear();
      peer_->Collect(from_server);
      for (const std::vector<uint8_t>& packet : from_server) {
        moved = true;
        Deliver(packet);
      }
      if (!moved) break;
    }
  }

  void Check() {
    ControlEvent event;
    // Per key id, whether the last word on its data keys was "ready" (1) or "retired" (0).
    std::array<int, 8> keys_said{-1, -1, -1, -1, -1, -1, -1, -1};
    while (session_->PopEvent(event)) {
      if (ended_) Die("an event after the session ended");
      if (event.fatal) ended_ = true;
      if (event.kind == ControlEventKind::kDataKeysReady) keys_said[event.key_id & 7] = 1;
      if (event.kind == ControlEventKind::kDataKeyRetired) keys_said[event.key_id & 7] = 0;
      if (event.kind == ControlEventKind::kError &&
          (event.error.kind == ControlErrorKind::kConfig ||
           event.error.kind == ControlErrorKind::kInternal)) {
        Die("the server's traffic reported as a local fault");
      }
    }
    const ControlSessionState state = session_->state();
    if ((state == ControlSessionState::kEnded) != ended_) Die("state and events disagree");
    if (ended_ && session_->NextDeadlineMs()) Die("an ended session with a deadline");
    if (state == ControlSessionState::kActive &&
        (!session_->data_cipher() || !session_->PrimaryDataKey() ||
         !session_->DataKey(session_->SendKeyId()))) {
      Die("active without keys to send with");
    }
    for (uint8_t key_id = 0; key_id < keys_said.size() && !ended_; ++key_id) {
      if (keys_said[key_id] >= 0 &&
          (session_->DataKey(key_id) != nullptr) != (keys_said[key_id] == 1)) {
        Die("data keys other than the events said");
      }
    }
  }

  std::unique_ptr<ControlSession> session_;
  std::unique_ptr<fuzzing::ControlSessionPeer> peer_;
  kivovpn::platform::FakeClock& clock_;
  size_t max_datagram_;
  uint64_t now_ = kStartMs;
  bool ended_ = false;
  std::vector<std::vector<uint8_t>> history_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  const auto pki = testing::TestPki::Create("server", error);
  if (!pki) Die(error.c_str());
  const auto client = pki->IssueClient("client", testing::TestPki::Issuer::kTrusted, error);
  if (!client) Die(error.c_str());
  fixture = new Fixture;
  fixture->kc.resize(kTlsCryptKeyBlockSize);
  for (size_t i = 0; i < fixture->kc.size(); ++i) fixture->kc[i] = static_cast<uint8_t>(i * 7 + 3);
  // WKc is opaque to the client: any bytes ending in their own length.
  fixture->wrapped_key.assign(300, 0xA5);
  fixture->wrapped_key[298] = 300 >> 8;
  fixture->wrapped_key[299] = 300 & 0xFF;
  const std::string key_pem = ClientKeyPem(fixture->kc, fixture->wrapped_key);
  ControlSessionConfig& config = fixture->config;
  config.ca_pem = pki->ca_pem();
  config.cert_pem = client->certificate_pem;
  config.key_pem.assign(client->key_pem.begin(), client->key_pem.end());
  config.tls_crypt_v2_key_pem.assign(key_pem.begin(), key_pem.end());
  config.verify_x509_name = "server";
  config.peer_info.version = "2.6.0";
  fixture->server_tls13 = ServerContext(*pki, false);
  fixture->server_tls12 = ServerContext(*pki, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  ControlSessionConfig config = fixture->config;
  if (options & 2) config.tls_version_min = TlsVersionMin::kTls13;
  config.max_control_datagram = kDatagramSizes[options >> 2 & 7];
  ControlError error;
  auto session = ControlSession::Create(config, error);
  if (!session) Die("session not created");
  SSL_CTX* server_tls = options & 1 ? fixture->server_tls12.get() : fixture->server_tls13.get();
  // The server reads the same time as the session is given.
  kivovpn::platform::FakeClock clock;
  clock.Set(kStartMs);
  auto peer =
      fuzzing::ControlSessionPeer::Create(server_tls, fixture->kc, fixture->wrapped_key, clock);
  if (!peer) Die("server side not created");
  SessionRun run(std::move(session), std::move(peer), clock, config.max_control_datagram);
  run.Start();
  kivovpn::ovpn::ByteReader reader(std::span<const uint8_t>(data + 1, size - 1));
  uint8_t action = 0;
  uint16_t length = 0;
  std::span<const uint8_t> payload;
  for (size_t records = 0; records < kMaxRecords && reader.ReadU8(action) &&
                           reader.ReadU16(length) && reader.ReadBytes(length, payload);
       ++records) {
    run.Step(static_cast<Action>(action % static_cast<uint8_t>(Action::kCount)), payload);
  }
  return 0;
}
