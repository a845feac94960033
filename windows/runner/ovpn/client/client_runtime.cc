/*
 * Carries one connect from its start to its final status. Run opens the tunnel device once and
 * then makes attempts until one ends by a stop or a fatal failure. An attempt joins a UDP socket,
 * a data path with its own threads, and a control session; Loop waits on one poller for the stop
 * event, the data path's notices and the next deadline. Control datagrams come in through
 * TakeNotices, and Drain sends the answers, handles the session's events and brings the tunnel up.
 * Whatever ends the attempt sets its result, which Loop checks.
 */
#include "windows/runner/ovpn/client/client_runtime.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/ovpn/client/data_path.h"
#include "windows/runner/ovpn/client/keepalive_timer.h"
#include "windows/runner/ovpn/client/openvpn_client.h"
#include "windows/runner/ovpn/client/tun_builder_capture.h"
#include "windows/runner/ovpn/control_session.h"
#include "windows/runner/ovpn/data_packet_header.h"
#include "windows/runner/platform/core/event_poller.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/tun_device.h"
#include "windows/runner/platform/network/udp_socket.h"

namespace kivovpn::ovpn {
namespace {

// The tags come back from the poller's Wait and tell Loop which handle woke it. The stop event
// stays registered for the whole run, the notice handle for one attempt.
constexpr uint64_t kTagStop = 1;
constexpr uint64_t kTagNotice = 2;
constexpr uint32_t kDefaultTunMtu = 1500;
// Packets larger than a slot cannot come from a device whose MTU is capped here.
constexpr uint32_t kMaxTunMtu = 1600;
// The loop wakes at least this often, so a missed wake-up costs no more than this.
constexpr uint64_t kMaxWaitMs = 500;

// Run tries again on kReconnect alone. kFatal goes together with a status_ that Fail has filled
// in; kStopped leaves status_ without an error.
enum class AttemptEnd : uint8_t { kStopped, kFatal, kReconnect };

struct AttemptResult {
  AttemptEnd end = AttemptEnd::kReconnect;
  std::string reason;  // the reconnection's cause, for the RECONNECTING event
  // Filled in by RunAttempt at the end, whatever code produced the result.
  bool was_established = false;
};

std::string EndpointText(const platform::Ipv4Endpoint& endpoint) {
  return platform::FormatIpv4Address(endpoint.address) + ":" + std::to_string(endpoint.port);
}

// Wall-clock time for the control session's start, cut to 32 bits. Deadlines in this code use the
// context's millisecond clock instead, and the two must not be mixed.
uint32_t UnixTimeSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Holds what outlives a single attempt: the poller, the tunnel device, the status and the connect
// time-out's start. Its methods run on the thread that called Run; what the data threads learn is
// fetched with TakeNotices and TakeCounts.
class ClientRuntime {
 public:
  explicit ClientRuntime(const RuntimeContext& context)
      : ctx_(context) {}

  ConnectStatus Run();

 private:
  // The order of the members matters, since they are destroyed in reverse: the data path works on
  // the socket by reference and has to go before it.
  struct Attempt {
    std::unique_ptr<platform::UdpSocket> socket;
    std::unique_ptr<ControlSession> session;
    // Stopped before the session and the socket go.
    std::unique_ptr<DataPath> data;
    // The snapshot last published to the data threads, kept so that PublishKeys can tell whether
    // it is out of date.
    std::shared_ptr<const DataKeySnapshot> keys;
    bool established = false;
    // Empty while the attempt runs. Fail and Reconnect leave a result that is already set alone,
    // so among them the first cause wins.
    std::optional<AttemptResult> result;
  };

  void Emit(std::string_view name, std::string info = {}, bool error = false, bool fatal = false,
            uint32_t index = kNoInterfaceIndex);
  void Fail(Attempt& attempt, std::string_view name, const std::string& info);
  void Reconnect(Attempt& attempt, const std::string& reason);
  bool OpenTun();
  AttemptResult RunAttempt();
  bool StartTransport(Attempt& attempt);
  void Loop(Attempt& attempt);
  uint64_t WaitMs(const Attempt& attempt, uint64_t now) const;
  void OnTimers(Attempt& attempt, uint64_t now);
  void TakeNotices(Attempt& attempt);
  void TakeCounts(Attempt& attempt);
  void PublishKeys(Attempt& attempt);
  void Drain(Attempt& attempt);
  void OnControlEvent(Attempt& attempt, const ControlEvent& event);
  void OnControlError(Attempt& attempt, const ControlEvent& event);
  void Establish(Attempt& attempt);
  void SendDatagram(Attempt& attempt, std::span<const uint8_t> datagram);
  void SendExitNotice(Attempt& attempt);
  // The client gets one call per event, so a count of 5 makes five calls and a count of 0 makes
  // none.
  void Count(TransportEvent event, uint64_t times = 1) {
    for (uint64_t i = 0; i < times; ++i) ctx_.client.OnTransportEvent(event);
  }

  // A reference, so the context must outlive the runtime.
  const RuntimeContext& ctx_;
  std::unique_ptr<platform::EventPoller> poller_;
  std::unique_ptr<platform::TunDevice> tun_;
  KeepaliveTimer keepalive_;
  // kMaxPeerId stands for "no peer id": it holds until Establish takes the pushed one, and also
  // when the server pushed none.
  uint32_t peer_id_ = kMaxPeerId;
  // What the data threads last told of their traffic, for the keepalive.
  uint64_t data_received_ms_ = 0;
  uint64_t data_sent_ms_ = 0;
  // A buffer reused for the control datagrams popped from the session, so that sending does not
  // need a new one each time.
  std::vector<uint8_t> control_out_;
  ConnectStatus status_;
  // When the connect time-out began. Attempts that do not come up share it, so the time-out covers
  // all of them and the pauses between them.
  uint64_t connecting_since_ms_ = 0;
  uint64_t tls_crypt_failures_seen_ = 0;
};

void ClientRuntime::Emit(std::string_view name, std::string info, bool error, bool fatal,
                         uint32_t index) {
  ClientEvent event;
  event.name = std::string(name);
  event.info = std::move(info);
  event.error = error;
  event.fatal = fatal;
  event.vpn_interface_index = index;
  ctx_.events.AddEvent(event);
}

// A failure that no retry would mend: the session ends with this event as its status.
void ClientRuntime::Fail(Attempt& attempt, std::string_view name, const std::string& info) {
  // One bad round can lead here several times; this keeps the host from seeing more than one fatal
  // event and status_ from being overwritten.
  if (attempt.result) return;
  Emit(name, info, true, true);
  status_ = ConnectStatus{true, std::string(name), info};
  attempt.result = AttemptResult{AttemptEnd::kFatal, {}};
}

// Raises no event and leaves status_ as it is: Run reports RECONNECTING itself, after the attempt
// has been torn down.
void ClientRuntime::Reconnect(Attempt& attempt, const std::string& reason) {
  if (attempt.result) return;
  ctx_.client.Log("Session invalidated: " + reason);
  attempt.result = AttemptResult{AttemptEnd::kReconnect, reason};
}

// Runs before there is an attempt, so it sets status_ and raises the event itself instead of going
// through Fail. The device then serves all attempts of the run.
bool ClientRuntime::OpenTun() {
  uint32_t error = platform::kErrorSuccess;
  tun_ = platform::TunDevice::Open(ctx_.config.tun_name, kDefaultTunMtu, error,
                                  platform::TunOffload::kOn);
  const std::string device =
      "Open TAP device \"" + ctx_.config.tun_name + "\" PATH=\"/dev/net/tun\"";
  if (!tun_) {
    ctx_.client.Log(device + " FAILED");
    Emit(kEventTunError, "cannot open the tunnel device (error " + std::to_string(error) + ")",
         true, true);
    status_ = ConnectStatus{true, std::string(kEventTunError), "cannot open the tunnel device"};
    return false;
  }
  ctx_.client.Log(device + " SUCCEEDED");
  return true;
}

// DISCONNECTED is the last event on every path, including a failed set-up and a stop requested
// before the first attempt. An error in the returned status means the session failed; a stop by
// the host leaves it clear.
ConnectStatus ClientRuntime::Run() {
  uint32_t error = platform::kErrorSuccess;
  poller_ = platform::EventPoller::Create(error);
  if (!poller_ || poller_->Add(ctx_.stop_event.Handle(), kTagStop) != platform::kErrorSuccess) {
    status_ = ConnectStatus{true, std::string(kEventClientSetup), "cannot create the event loop"};
    Emit(kEventClientSetup, status_.message, true, true);
    Emit(kEventDisconnected);
    return status_;
  }
  const std::string remote = platform::FormatIpv4Address(ctx_.evaluation.remote.address);
  connecting_since_ms_ = ctx_.clock.NowMs();
  if (!ctx_.stop_requested.load()) {
    Emit(kEventResolve, remote);
    bool open = OpenTun();
    while (open && !ctx_.stop_requested.load()) {
      const AttemptResult result = RunAttempt();
      if (result.end != AttemptEnd::kReconnect) break;
      // Comes after the data path has stopped and before the host hears RECONNECTING. Destroy also
      // runs for attempts that did not reach Establish and can run again at the end, so the host's
      // implementation has to accept repeated calls.
      if (ctx_.setup != nullptr) ctx_.setup->Destroy();
      Emit(kEventReconnecting, result.reason);
      // A session that had come up gets a fresh connect time-out.
      if (result.was_established) connecting_since_ms_ = ctx_.clock.NowMs();
      // Pausing on the stop event instead of sleeping lets a stop cut the pause short.
      if (ctx_.stop_event.Wait(ctx_.config.reconnect_pause_ms)) break;
    }
  }
  if (ctx_.setup != nullptr) ctx_.setup->Destroy();
  // The device closes after Destroy, so the host undoes its settings while the interface still
  // exists.
  tun_.reset();
  Emit(kEventDisconnected);
  return status_;
}

// Returns false only with attempt.result set, which RunAttempt relies on. Failures here are fatal
// except that of Connect, which can pass when the network changes and is therefore retried.
bool ClientRuntime::StartTransport(Attempt& attempt) {
  const platform::Ipv4Endpoint& remote = ctx_.evaluation.remote;
  const std::string address = platform::FormatIpv4Address(remote.address);
  uint32_t error = platform::kErrorSuccess;
  attempt.socket = platform::UdpSocket::Create(error);
  if (!attempt.socket) {
    Fail(attempt, kEventTransportError, "cannot create the UDP socket");
    return false;
  }
  // The mark and the host's SocketProtect must both be in place before Connect, because connecting
  // a UDP socket already picks its route and local address.
  if (ctx_.config.socket_mark &&
      attempt.socket->SetMark(*ctx_.config.socket_mark) != platform::kErrorSuccess) {
    Fail(attempt, kEventTransportError, "cannot mark the UDP socket");
    return false;
  }
  if (!ctx_.client.SocketProtect(attempt.socket->native_handle(), address, false)) {
    Fail(attempt, kEventTransportError, "socket_protect error (UDP)");
    return false;
  }
  ctx_.client.Log("Contacting " + EndpointText(remote) + " via UDP");
  Emit(kEventWait);
  error = attempt.socket->Connect(remote);
  if (error != platform::kErrorSuccess) {
    Reconnect(attempt, "TRANSPORT_ERROR: cannot connect the UDP socket (error " +
                           std::to_string(error) + ")");
    return false;
  }
  // Started ahead of the control session because the server's answers are read by the data path
  // and reach the session as notices.
  attempt.data = DataPath::Start(*attempt.socket, *tun_, ctx_.clock);
  if (!attempt.data ||
      poller_->Add(attempt.data->NoticeHandle(), kTagNotice) != platform::kErrorSuccess) {
    Fail(attempt, kEventTransportError, "cannot start the data path");
    return false;
  }
  Count(TransportEvent::kPeerReady);
  ctx_.client.Log("Connecting to [" + address + "]:" + std::to_string(remote.port) + " (" +
                  address + ") via UDPv4");
  ControlError control_error;
  // Each attempt gets a new session. The profile is read without a check, so Run must be given an
  // evaluation that succeeded.
  attempt.session =
      ControlSession::Create(MakeControlSessionConfig(*ctx_.evaluation.profile), control_error);
  if (!attempt.session) {
    Fail(attempt, kEventClientSetup, control_error.text);
    return false;
  }
  if (!attempt.session->Start(ctx_.clock.NowMs(), UnixTimeSeconds())) {
    Fail(attempt, kEventClientSetup, "cannot start the control session");
    return false;
  }
  // The failure count belongs to the session, so the value it is compared with starts over too.
  tls_crypt_failures_seen_ = 0;
  return true;
}

AttemptResult ClientRuntime::RunAttempt() {
  Attempt attempt;
  if (StartTransport(attempt)) {
    // Sends what starting the session has queued; otherwise the first datagrams would wait for
    // Loop's first wake-up.
    Drain(attempt);
    Loop(attempt);
  }
  keepalive_.Stop();
  if (attempt.data) {
    // The handle leaves the poller while it still exists. The counts are taken after Stop, so the
    // traffic of the last moments is included, and before the data path is destroyed.
    poller_->Remove(attempt.data->NoticeHandle());
    attempt.data->Stop();
    TakeCounts(attempt);
    attempt.data.reset();
  }
  // The next attempt is a new session to the server and must not inherit this one's peer id or
  // traffic times.
  peer_id_ = kMaxPeerId;
  data_received_ms_ = 0;
  data_sent_ms_ = 0;
  AttemptResult result = attempt.result.value_or(AttemptResult{AttemptEnd::kStopped, {}});
  result.was_established = attempt.established;
  return result;
}

// The earliest deadline decides. At 10,000, with the session due at 10,120 and the keepalive at
// 15,000, the cap gives 10,500 and the result is 120. A deadline already past gives 0, so the loop
// does not block.
uint64_t ClientRuntime::WaitMs(const Attempt& attempt, uint64_t now) const {
  uint64_t deadline = now + kMaxWaitMs;
  if (const auto next = attempt.session->NextDeadlineMs()) deadline = std::min(deadline, *next);
  if (const auto next = keepalive_.NextDeadlineMs()) deadline = std::min(deadline, *next);
  if (!attempt.established && ctx_.config.connect_timeout_ms != 0) {
    deadline = std::min(deadline, connecting_since_ms_ + ctx_.config.connect_timeout_ms);
  }
  return deadline > now ? deadline - now : 0;
}

// A round handles the wake-ups, takes the counts, runs the timers and then drains the session.
// After each step that can end the attempt the result is checked, so no later step works on an
// ended one.
void ClientRuntime::Loop(Attempt& attempt) {
  std::array<uint64_t, 4> ready{};
  while (!attempt.result) {
    size_t count = 0;
    const uint32_t error = poller_->Wait(WaitMs(attempt, ctx_.clock.NowMs()), ready, count);
    if (error != platform::kErrorSuccess) {
      Fail(attempt, kEventClientSetup, "the event loop failed (error " + std::to_string(error) + ")");
      return;
    }
    for (size_t i = 0; i < count && !attempt.result; ++i) {
      if (ready[i] == kTagStop) {
        SendExitNotice(attempt);
        // Assigned directly because the exit notice may have met a refused send and set
        // kReconnect; the stop has to win over that.
        attempt.result = AttemptResult{AttemptEnd::kStopped, {}};
      } else if (ready[i] == kTagNotice) {
        TakeNotices(attempt);
      }
    }
    // Taken ahead of the timers, so the keepalive knows of traffic the data threads have just seen
    // before it judges the server silent.
    TakeCounts(attempt);
    if (!attempt.result) OnTimers(attempt, ctx_.clock.NowMs());
    if (!attempt.result) Drain(attempt);
  }
}

void ClientRuntime::OnTimers(Attempt& attempt, uint64_t now) {
  if (const auto next = attempt.session->NextDeadlineMs(); next && *next <= now) {
    attempt.session->OnTimer(now);
  }
  // Measured from connecting_since_ms_, not from this attempt: with a start at 5,000 and a
  // time-out of 30,000 it strikes at 35,000 in whichever attempt is running. Once the tunnel is up
  // it no longer applies.
  if (!attempt.established && ctx_.config.connect_timeout_ms != 0 &&
      now >= connecting_since_ms_ + ctx_.config.connect_timeout_ms) {
    ctx_.client.PauseOnConnectionTimeout();
    Fail(attempt, kEventConnectionTimeout, "no connection within the connect time-out");
    return;
  }
  // The keepalive tells a restart, which leads to a new attempt, from an exit, which ends the
  // session for good.
  switch (keepalive_.Take(now)) {
    case KeepaliveAction::kRestart:
      Reconnect(attempt, "KEEPALIVE_TIMEOUT");
      break;
    case KeepaliveAction::kExit:
      Fail(attempt, "KEEPALIVE_TIMEOUT", "nothing received from the server within ping-exit");
      break;
    case KeepaliveAction::kSendPing:
      attempt.data->SendPing();
      break;
    case KeepaliveAction::kNone:
      break;
  }
}

void ClientRuntime::TakeNotices(Attempt& attempt) {
  DataNotices notices = attempt.data->TakeNotices();
  const uint64_t now = ctx_.clock.NowMs();
  for (const std::vector<uint8_t>& datagram : notices.control) {
    attempt.session->OnControlDatagram(datagram, now);
    const uint64_t failures = attempt.session->counters().tls_crypt_failures;
    // A datagram counts as a sign of life only if it did not raise the session's failure count: 3
    // before and 3 after does, 3 before and 4 after does not. Otherwise stray packets could keep a
    // dead session from timing out.
    if (failures == tls_crypt_failures_seen_) keepalive_.OnReceived(now);
    tls_crypt_failures_seen_ = failures;
  }
  // Bit n of the mask stands for key id n, so a mask of 5 reports traffic on keys 0 and 2. The
  // eight rounds cover the protocol's three-bit key id.
  for (uint8_t key_id = 0; key_id < 8; ++key_id) {
    if ((notices.moved_keys & (1u << key_id)) != 0) attempt.session->OnDataReceived(key_id, now);
  }
  // Several of these conditions can hold at once; Reconnect keeps the first, so their order
  // decides the reason the host sees.
  if (notices.server_exiting) Reconnect(attempt, "the server is exiting");
  if (notices.transport_error) Reconnect(attempt, *notices.transport_error);
  // A key past its last packet id can seal nothing more, and this client starts no
  // renegotiation of its own: a new session brings fresh keys, as a lost peer does.
  if (notices.send_ids_spent) Reconnect(attempt, "the data channel's send packet ids are spent");
  if (!attempt.result) Drain(attempt);
  // Comes after Drain, so when the attempt goes on, the answers are sent and new keys published
  // before the data path learns that its datagrams were handled.
  attempt.data->ControlHandled(notices.control.size());
}

// Adds what has gathered since the previous call to the session's totals. It runs in each round
// and once more after the data path has stopped.
void ClientRuntime::TakeCounts(Attempt& attempt) {
  const DataCounts counts = attempt.data->TakeCounts();
  Count(TransportEvent::kPacketReceived, counts.received);
  Count(TransportEvent::kSendAttempt, counts.send_attempts);
  Count(TransportEvent::kSendCompleted, counts.sent);
  // Failures are what is left of the attempts: 64 attempts with 60 sent make 4. The values are
  // unsigned, so sent must not exceed the attempts.
  Count(TransportEvent::kSendFailed, counts.send_attempts - counts.sent);
  ctx_.record.UpdateStats([&](TransportStats& stats) {
    stats.packets_in += counts.stats.packets_in;
    stats.bytes_in += counts.stats.bytes_in;
    stats.tun_packets_in += counts.stats.tun_packets_in;
    stats.dropped += counts.stats.dropped;
    stats.packets_out += counts.stats.packets_out;
    stats.bytes_out += counts.stats.bytes_out;
    stats.tun_packets_out += counts.stats.tun_packets_out;
  });
  // A changed time means new traffic since the last look. The keepalive gets the time the data
  // path recorded rather than the present one, so a late wake-up does not make the server seem
  // more recently heard.
  if (const uint64_t received = attempt.data->last_received_ms(); received != data_received_ms_) {
    data_received_ms_ = received;
    keepalive_.OnReceived(received);
  }
  if (const uint64_t sent = attempt.data->last_sent_ms(); sent != data_sent_ms_) {
    data_sent_ms_ = sent;
    keepalive_.OnSent(sent);
  }
}

// The data threads work on a snapshot of the keys: a new one whenever the session's changed.
void ClientRuntime::PublishKeys(Attempt& attempt) {
  // Drain comes here on each pass, so the comparison spares needless publishing. It includes the
  // peer id, which lets Establish bring the pushed id to the data threads even when the keys are
  // the same.
  if (attempt.keys && SnapshotIsCurrent(*attempt.keys, *attempt.session, peer_id_)) return;
  attempt.keys = SnapshotDataKeys(*attempt.session, peer_id_);
  attempt.data->Publish(attempt.keys);
}

void ClientRuntime::SendDatagram(Attempt& attempt, std::span<const uint8_t> datagram) {
  Count(TransportEvent::kSendAttempt);
  const uint32_t error = attempt.socket->Send(datagram);
  Count(error == platform::kErrorSuccess ? TransportEvent::kSendCompleted
                                         : TransportEvent::kSendFailed);
  if (error == platform::kErrorSuccess) {
    keepalive_.OnSent(ctx_.clock.NowMs());
    ctx_.record.UpdateStats([&](TransportStats& stats) {
      ++stats.packets_out;
      stats.bytes_out += datagram.size();
    });
  } else if (error == platform::kErrorConnectionRefused) {
    Reconnect(attempt, "TRANSPORT_ERROR: the server refused the datagrams");
  }
}

// Tells the server at once that this client is leaving, so it frees the peer now rather than
// after its ping-restart; the answer is not awaited.
void ClientRuntime::SendExitNotice(Attempt& attempt) {
  if (!attempt.established) return;
  // The control channel cannot carry it while a renegotiation runs or after one failed; the
  // data channel's notice then goes instead.
  if (attempt.session->push_options().protocol_flags.cc_exit &&
      attempt.session->SendControlMessage("EXIT", ctx_.clock.NowMs())) {
    while (attempt.session->PopOutgoing(control_out_)) SendDatagram(attempt, control_out_);
    return;
  }
  attempt.data->SendExitNotice();
}

// Sends first, so acknowledgements do not wait for event handling, and then handles events until
// one ends the attempt. The tunnel comes up here once the session is ready, and keys are published
// last, when the session's state has settled.
void ClientRuntime::Drain(Attempt& attempt) {
  while (attempt.session->PopOutgoing(control_out_)) SendDatagram(attempt, control_out_);
  ControlEvent event;
  while (!attempt.result && attempt.session->PopEvent(event)) OnControlEvent(attempt, event);
  // Establish uses the cipher without a null check and starts sending right away, so both the
  // cipher and a key to send with must exist first.
  if (!attempt.result && !attempt.established &&
      attempt.session->state() == ControlSessionState::kActive &&
      attempt.session->data_cipher() != nullptr &&
      attempt.session->DataKey(attempt.session->SendKeyId()) != nullptr) {
    Establish(attempt);
  }
  // Establishing may have queued nothing, but events may have: send what they produced.
  while (attempt.session->PopOutgoing(control_out_)) SendDatagram(attempt, control_out_);
  PublishKeys(attempt);
}

// Turns the session's events into host events, log lines or the end of the attempt. Fail is for
// answers that a new attempt would meet again, Reconnect for a server that restarts or goes away.
void ClientRuntime::OnControlEvent(Attempt& attempt, const ControlEvent& event) {
  switch (event.kind) {
    case ControlEventKind::kServerResponded:
      Emit(kEventConnecting);
      break;
    case ControlEventKind::kTlsEstablished:
      ctx_.client.Log("TLS handshake on key " + std::to_string(event.key_id) + ": peer CN=" +
                      event.text + ", " + event.detail);
      break;
    case ControlEventKind::kKeyStateActive:
      // Key 0 is the session's first key. Keys from later renegotiations are just logged, so the
      // host does not see GET_CONFIG again on a running tunnel.
      if (event.key_id == 0 && !attempt.established) {
        ctx_.client.Log("Session is ACTIVE");
        Emit(kEventGetConfig);
      } else {
        ctx_.client.Log("Key state " + std::to_string(event.key_id) + " is active");
      }
      break;
    case ControlEventKind::kRenegotiationStarted:
      ctx_.client.Log("Renegotiating keys on key " + std::to_string(event.key_id));
      break;
    case ControlEventKind::kAuthFailed:
      Fail(attempt, kEventAuthFailed, event.text);
      break;
    case ControlEventKind::kAuthPending:
      Emit(kEventAuthPending, event.text);
      break;
    case ControlEventKind::kRestart:
      Reconnect(attempt, "the server asked for a restart" +
                             (event.text.empty() ? std::string() : ": " + event.text));
      break;
    case ControlEventKind::kExit:
      Reconnect(attempt, "the server is exiting");
      break;
    case ControlEventKind::kHalt:
      Fail(attempt, "CLIENT_HALT", event.text);
      break;
    case ControlEventKind::kInfo:
    case ControlEventKind::kInfoPre:
      Emit(kEventInfo, event.text);
      break;
    case ControlEventKind::kError:
      OnControlError(attempt, event);
      break;
    // Nothing to do here: Drain looks at the session's state itself once the events are handled,
    // and PublishKeys picks up new and retired keys.
    case ControlEventKind::kDataKeyRetired:
    case ControlEventKind::kPushReply:
    case ControlEventKind::kDataKeysReady:
      break;
  }
}

void ClientRuntime::OnControlError(Attempt& attempt, const ControlEvent& event) {
  const std::string text = std::string(ControlErrorName(event.error.kind)) + ": " + event.error.text;
  // The session goes on after such an error, so the host gets a log line and no event.
  if (!event.fatal) {
    ctx_.client.Log("Control channel: " + text);
    return;
  }
  switch (event.error.kind) {
    // The same server would present the same certificate again, so a retry would not help.
    case ControlErrorKind::kCertificateVerify:
    case ControlErrorKind::kRemoteCertTls:
    case ControlErrorKind::kX509NameMismatch:
      Fail(attempt, kEventCertVerifyFail, text);
      break;
    case ControlErrorKind::kTlsHandshake:
      Fail(attempt, kEventTlsHandshakeFailure, text);
      break;
    // Lost packets or a server that is briefly away can cause these, so a new attempt is
    // worthwhile.
    case ControlErrorKind::kHandshakeTimeout:
    case ControlErrorKind::kPushTimeout:
    case ControlErrorKind::kRenegotiation:
      Reconnect(attempt, text);
      break;
    // An error kind added later is fatal until it gets a case of its own.
    default:
      Fail(attempt, kEventClientSetup, text);
      break;
  }
}

void ClientRuntime::Establish(Attempt& attempt) {
  const PushOptions& pushed = attempt.session->push_options();
  const std::string remote = platform::FormatIpv4Address(ctx_.evaluation.remote.address);
  TunBuilderCapture capture;
  std::string error;
  if (!BuildTunBuilderCapture(*ctx_.evaluation.profile, pushed, remote, capture, error)) {
    Fail(attempt, kEventTunSetupFailed, error);
    return;
  }
  // Relies on BuildTunBuilderCapture leaving a valid index of an IPv4 address whenever it
  // succeeds.
  const TunAddress& address =
      capture.tunnel_addresses[static_cast<size_t>(capture.tunnel_address_index_ipv4)];
  Emit(kEventAssignIp, address.address);
  capture.session_name = remote;
  // Capped before the host sees the capture, so the device and the host's settings agree: 9000
  // becomes 1600, while 1400 stays.
  capture.mtu = std::min(capture.mtu, kMaxTunMtu);
  if (capture.mtu != kDefaultTunMtu && tun_->SetMtu(capture.mtu) != platform::kErrorSuccess) {
    Fail(attempt, kEventTunSetupFailed, "cannot set the tunnel MTU");
    return;
  }
  Emit(kEventAddRoutes);
  // Without a setup object this step is skipped and the session goes on.
  if (ctx_.setup != nullptr &&
      !ctx_.setup->Establish(capture, TunAdapter{tun_->name(), tun_->index()}, error)) {
    Fail(attempt, kEventTunSetupFailed, error);
    return;
  }
  // The peer id goes into the key snapshot, so it is set before publishing, and both come before
  // StartSending; packets sent earlier would lack the id the server assigned.
  peer_id_ = pushed.peer_id.value_or(kMaxPeerId);
  PublishKeys(attempt);
  attempt.data->StartSending();
  keepalive_.Start(pushed, ctx_.clock.NowMs());
  ConnectionInfo info;
  info.defined = true;
  info.server_ip = remote;
  info.server_port = std::to_string(ctx_.evaluation.remote.port);
  info.server_proto = "UDPv4";
  info.vpn_ip4 = address.address;
  info.gw4 = address.gateway;
  info.cipher = std::string(attempt.session->data_cipher()->name());
  info.peer_common_name = attempt.session->peer_common_name();
  info.tun_name = tun_->name();
  info.tun_index = tun_->index();
  // Stored ahead of CONNECTED, so a host that asks for the connection's details while handling
  // that event finds them.
  ctx_.record.SetInfo(info);
  // From here on the connect time-out is off, a stop sends an exit notice, and a later
  // reconnection starts a fresh time-out.
  attempt.established = true;
  Emit(kEventConnected,
       remote + ":" + info.server_port + " (" + remote + ") via UDPv4 on " + info.tun_name + "/" +
           info.vpn_ip4 + "/" + info.gw4,
       false, false, tun_->index());
}

}  // namespace

// Blocks the calling thread until the session is over. The runtime lives on this stack frame, so
// the context is needed only for the length of the call.
ConnectStatus RunClientSession(const RuntimeContext& context) {
  ClientRuntime runtime(context);
  return runtime.Run();
}

}  // namespace kivovpn::ovpn
