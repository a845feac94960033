// The client's control session with one server: everything between the UDP datagrams of the
// control channel and ready data-channel keys (tls-crypt-v2 wrapping, the reliability layer, TLS,
// key method 2, push, renegotiation), as a state machine without sockets, threads or clocks.
//
// Driving it: Start, then feed every non-data datagram to OnControlDatagram, call OnTimer at
// NextDeadlineMs, and after each call drain PopOutgoing (datagrams to send, in order) and
// PopEvent. Times are milliseconds of the caller's monotonic clock and must not go backwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/ovpn/data_channel_cipher.h"
#include "windows/runner/ovpn/data_channel_keys.h"
#include "windows/runner/ovpn/push_options.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

// IV_PROTO capability bits this engine implements.
inline constexpr uint32_t kIvProtoDataV2 = 2;
inline constexpr uint32_t kIvProtoRequestPush = 4;
inline constexpr uint32_t kIvProtoTlsKeyExport = 8;
inline constexpr uint32_t kIvProtoCcExitNotify = 128;
inline constexpr uint32_t kDefaultIvProto =
    kIvProtoDataV2 | kIvProtoRequestPush | kIvProtoTlsKeyExport | kIvProtoCcExitNotify;

// What a default client announces; the server only logs differences.
inline constexpr std::string_view kDefaultOptionsString =
    "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UDPv4,auth SHA1,keysize 128,key-method 2,"
    "tls-client";

// How verify-x509-name compares the server certificate's common name.
enum class X509NameType : uint8_t { kName, kNamePrefix };
enum class TlsVersionMin : uint8_t { kTls12, kTls13 };

// The peer-info block: IV_VER, IV_PLAT, IV_PROTO, IV_CIPHERS (from the data ciphers), IV_MTU,
// IV_GUI_VER and extra push-peer-info lines. Empty texts are left out.
struct PeerInfo {
  std::string version;  // IV_VER
  std::string platform = "win";
  uint32_t proto_flags = kDefaultIvProto;
  std::optional<uint32_t> mtu;  // IV_MTU: the server then pushes tun-mtu
  std::string gui_version;      // IV_GUI_VER
  // Further NAME=value lines; names must be IV_/UV_ plus [A-Za-z0-9_], values printable ASCII
  // (checked by Create).
  std::vector<std::pair<std::string, std::string>> extras;
};

struct ControlSessionConfig {
  std::string ca_pem;                         // one or more certificates
  std::string cert_pem;                       // the client certificate
  platform::SecretBytes key_pem;              // its private key
  platform::SecretBytes tls_crypt_v2_key_pem; // the "OpenVPN tls-crypt-v2 client key" block
  std::string verify_x509_name;               // empty: no name check
  X509NameType verify_x509_type = X509NameType::kName;
  bool remote_cert_tls_server = true;         // require the serverAuth purpose of the peer
  TlsVersionMin tls_version_min = TlsVersionMin::kTls12;
  std::vector<std::string> data_ciphers = {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"};
  PeerInfo peer_info;
  std::string options_string = std::string(kDefaultOptionsString);
  std::vector<PullFilter> pull_filters;
  // Largest control datagram sent (UDP payload); TLS records are cut to fit.
  size_t max_control_datagram = 1200;
  uint64_t hand_window_ms = 60'000;       // a key state must be active this long after it began
  uint64_t push_retry_ms = 5'000;         // PUSH_REQUEST repeated until a reply
  uint64_t transition_window_ms = 3'600'000;  // a replaced key is still taken this long
  uint64_t send_switch_grace_ms = 60'000;     // new key used for sending at the latest after this
};

enum class ControlErrorKind : uint8_t {
  kNone,
  kConfig,               // unreadable CA, certificate, private key or tls-crypt-v2 key
  kCertificateVerify,    // the server's chain does not verify against the CA
  kRemoteCertTls,        // the server certificate lacks the serverAuth purpose / key usage
  kX509NameMismatch,     // verify-x509-name did not match the server's common name
  kTlsHandshake,         // any other TLS failure (alerts, protocol errors, or the server
                         // answered but the key state was not active within the hand window)
  kHandshakeTimeout,     // the server did not answer within the hand window
  kKeyExchange,          // the server's key method 2 block is malformed
  kKeyDerivation,        // keys could not be exported or cut
  kPushTimeout,          // no push reply within the hand window
  kPushRejected,         // a pull-filter reject rule matched a pushed option
  kCompressionRefused,   // the server pushed compression
  kCipherNotAllowed,     // pushed cipher not in data_ciphers, or no cipher at all
  kBadPushValue,         // a pushed option this client needs is malformed
  kRenegotiation,        // a renegotiation failed; the previous key keeps working
  kInternal,             // OpenSSL or the random generator failed
};

// A stable lower-case name of the kind, for log lines ("certificate_verify", ...).
std::string_view ControlErrorName(ControlErrorKind kind);

struct ControlError {
  ControlErrorKind kind = ControlErrorKind::kNone;
  std::string text;  // a human-readable detail, never secret material
};

enum class ControlEventKind : uint8_t {
  kServerResponded,        // the server's first authenticated packet (its hard reset)
  kTlsEstablished,         // TLS up on key_id: text = peer common name, detail = "TLSv1.3, ..."
  kKeyStateActive,         // key method 2 done on key_id (for key 0: "Session is ACTIVE")
  kPushReply,              // the complete reply was applied: see push_options()
  kDataKeysReady,          // DataKey(key_id) now holds that key state's data keys
  kDataKeyRetired,         // key_id's data keys are gone (lame duck expired or replaced)
  kRenegotiationStarted,   // the server began a soft reset to key_id
  kAuthFailed,             // text = reason (may be empty); fatal
  kAuthPending,            // text = the message's arguments ("timeout 300", ...)
  kRestart,                // text = after "RESTART,"; the session is over, reconnect
  kHalt,                   // text = after "HALT,"; the session is over, do not reconnect
  kExit,                   // the server is exiting; reconnect
  kInfo,                   // text = after "INFO,"
  kInfoPre,                // text = after "INFO_PRE,"
  kError,                  // error holds the kind and text; fatal says whether it ended all
};

struct ControlEvent {
  ControlEventKind kind = ControlEventKind::kError;
  uint8_t key_id = 0;
  std::string text;
  std::string detail;
  ControlError error;
  bool fatal = false;  // the session has ended; only destruction remains
};

enum class ControlSessionState : uint8_t {
  kIdle,          // before Start
  kResetSent,     // waiting for the server's hard reset
  kTlsHandshake,  // TLS running on key 0
  kKeyExchange,   // key method 2 on key 0
  kPushWait,      // PUSH_REQUEST sent, waiting for the reply
  kActive,        // keys in place, tunnel may run (renegotiations happen in this state)
  kEnded,         // after a fatal event, RESTART, HALT or EXIT
};

// The data keys of one key state, for the data path. The cipher is data_cipher().
struct DataKeySlot {
  uint8_t key_id = 0;
  DataChannelKeys keys;
  uint64_t ready_ms = 0;
  std::optional<uint64_t> expires_ms;  // set once it became the lame duck
};

struct ControlCounters {
  uint64_t tls_crypt_failures = 0;  // datagrams that failed to unwrap (forged, replayed, short)
  uint64_t dropped = 0;             // authenticated packets ignored (wrong session, key id)
  uint64_t retransmissions = 0;
};

class ControlSessionImpl;

class ControlSession {
 public:
  // Checks and loads the certificates, key and tls-crypt-v2 key; nullptr with `error` (kConfig
  // or kInternal) when any is unusable. The session keeps no copy of the PEM key text.
  static std::unique_ptr<ControlSession> Create(const ControlSessionConfig& config,
                                                ControlError& error);
  ~ControlSession();
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  // Queues the hard reset. `unix_time_s` is the wall clock, the time field of the wrapping
  // layer's packet ids. False when already started or the random generator failed.
  bool Start(uint64_t now_ms, uint32_t unix_time_s);

  // Any datagram whose first byte is not P_DATA_V1/V2. Forged, replayed or stray ones are
  // counted and dropped; nothing the peer sends can make this fail.
  void OnControlDatagram(std::span<const uint8_t> datagram, uint64_t now_ms);

  // Retransmissions, timeouts, push request retries, lame-duck expiry.
  void OnTimer(uint64_t now_ms);
  std::optional<uint64_t> NextDeadlineMs() const;

  // The next datagram to send (replacing `datagram`); false when none is queued.
  bool PopOutgoing(std::vector<uint8_t>& datagram);
  bool PopEvent(ControlEvent& event);

  // Sends a text message (one TLS write, NUL added), e.g. "EXIT" when the server pushed
  // cc-exit. False when it cannot be sent now: before the first key state is active, while a
  // renegotiation runs or after one failed (nothing is queued), after the end, for text longer
  // than 2047 bytes or with bytes outside printable ASCII.
  bool SendControlMessage(std::string_view text, uint64_t now_ms);

  // The data path tells the session an authenticated data packet arrived on `key_id`: the
  // server has finished that key state, so sending may switch to it.
  void OnDataReceived(uint8_t key_id, uint64_t now_ms);

  ControlSessionState state() const;
  const PushOptions& push_options() const;   // meaningful from kPushReply on
  const DataChannelCipher* data_cipher() const;  // nullptr before the push reply
  const DataKeySlot* DataKey(uint8_t key_id) const;  // primary or lame duck with that id
  const DataKeySlot* PrimaryDataKey() const;
  const DataKeySlot* LameDuckDataKey() const;
  // The key id to seal outgoing data with (the lame duck until the new key is proven).
  uint8_t SendKeyId() const;
  const std::string& peer_common_name() const;
  const ControlCounters& counters() const;

 private:
  explicit ControlSession(std::unique_ptr<ControlSessionImpl> impl);
  std::unique_ptr<ControlSessionImpl> impl_;
};

}  // namespace kivovpn::ovpn
