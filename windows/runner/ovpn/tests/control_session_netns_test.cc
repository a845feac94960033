// The control session against a real OpenVPN 2.6 server in a throwaway network lab: the session
// is driven over a UDP socket from a thread inside the client namespace, and its data keys are
// proven by one ICMP echo through the server, sealed and opened by hand (no TUN device).
#include "windows/runner/ovpn/control_session.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "windows/runner/ovpn/data_packet_crypto.h"
#include "windows/runner/ovpn/data_packet_header.h"
#include "windows/runner/ovpn/opcode.h"
#include "windows/runner/ovpn/replay_window.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/network/udp_socket.h"

namespace kivovpn::ovpn {
namespace {

constexpr uint64_t kConnectTimeoutMs = 20'000;
// Marks this test's own echoes, so IsEchoReply passes over other ICMP traffic.
constexpr uint16_t kEchoId = 0x4b56;

// The Internet checksum: big-endian 16-bit words are added, carries are folded back into the low
// half and the result is inverted. An odd last byte counts as the high half of a word, so 01 02 03
// sums to 0x0102 + 0x0300 = 0x0402 and gives 0xFBFD.
uint16_t Checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += uint32_t(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo request with a small payload.
std::vector<uint8_t> EchoRequest(const std::array<uint8_t, 4>& from,
                                 const std::array<uint8_t, 4>& to, uint16_t sequence) {
  // IPv4 with a header of five words, id 1, don't-fragment, TTL 64, protocol 1 (ICMP). Length and
  // checksum stay zero until the packet is complete.
  std::vector<uint8_t> packet = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 1, 0, 0};
  packet.insert(packet.end(), from.begin(), from.end());
  packet.insert(packet.end(), to.begin(), to.end());
  const std::vector<uint8_t> icmp_head = {8, 0, 0, 0, kEchoId >> 8, kEchoId & 0xFF,
                                          uint8_t(sequence >> 8), uint8_t(sequence)};
  packet.insert(packet.end(), icmp_head.begin(), icmp_head.end());
  for (int i = 0; i < 32; ++i) packet.push_back(static_cast<uint8_t>('a' + i % 26));
  // The total is 20 + 8 + 32 = 60 bytes. It has to be in place before the header checksum, which
  // covers it.
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  const uint16_t ip_sum = Checksum(std::span(packet).first(20));
  packet[10] = ip_sum >> 8;
  packet[11] = ip_sum & 0xFF;
  // The ICMP checksum runs from byte 20 to the end, payload included, and its own field must still
  // be zero while it is computed.
  const uint16_t icmp_sum = Checksum(std::span(packet).subspan(20));
  packet[22] = icmp_sum >> 8;
  packet[23] = icmp_sum & 0xFF;
  return packet;
}

bool IsEchoReply(std::span<const uint8_t> packet, uint16_t sequence) {
  // 28 bytes are the smallest IPv4 header plus the ICMP head, so the fixed offsets read below
  // exist.
  if (packet.size() < 28 || (packet[0] >> 4) != 4) return false;
  const size_t header = (packet[0] & 0x0F) * 4u;
  // The header length comes from the packet and can reach 15 * 4 = 60 bytes, so the size is tested
  // again before the eight ICMP bytes are read.
  if (packet.size() < header + 8 || packet[9] != 1) return false;
  const auto icmp = packet.subspan(header);
  return icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == kEchoId &&
         (icmp[6] << 8 | icmp[7]) == sequence;
}

// Drives one session over a connected UDP socket; what the data path would do is done here by
// hand: data packets are opened with the session's keys and kept for the test to look at.
class SessionDriver {
 public:
  explicit SessionDriver(ControlSession& session) : session_(session) {}

  // Has to succeed before RunUntil or SendData, which use the socket without testing it.
  bool Open(uint16_t port) {
    uint32_t error = 0;
    socket_ = platform::UdpSocket::Create(error);
    platform::Ipv4Endpoint server;
    return socket_ && platform::ParseIpv4Address(testing::OpenVpnTestServer::kAddress,
                                                 server.address) &&
           (server.port = port, socket_->Connect(server) == platform::kErrorSuccess);
  }

  // Runs until `done` holds or the time is up; false on time-out.
  bool RunUntil(const std::function<bool()>& done, uint64_t timeout_ms) {
    const platform::Clock& clock = platform::SystemClock();
    const uint64_t end = clock.NowMs() + timeout_ms;
    // `done` is tested first, so a condition that already holds returns true even with no time
    // left. A round serves a due timer, sends what the session queued, takes one batch of
    // datagrams and collects the events, so `done` sees their effect on its next test.
    while (!done()) {
      const uint64_t now = clock.NowMs();
      if (now >= end) return false;
      if (const auto deadline = session_.NextDeadlineMs(); deadline && *deadline <= now) {
        session_.OnTimer(now);
      }
      SendQueued();
      if (socket_->ReceiveBatch(batch_) == platform::kErrorSuccess) {
        // Replies the session queues for these datagrams leave with SendQueued in the next round.
        for (size_t i = 0; i < batch_.count(); ++i) Take(batch_.Datagram(i), clock.NowMs());
      } else {
        // Any result but success lands here; the short sleep keeps the loop from spinning while
        // nothing arrives.
        platform::SystemSleeper().SleepMs(2);
      }
      ControlEvent event;
      while (session_.PopEvent(event)) events_.push_back(std::move(event));
    }
    return true;
  }

  bool SendData(uint8_t key_id, std::span<const uint8_t> plaintext) {
    // Without a slot for this key id or a negotiated cipher nothing can be sealed, and the caller
    // gets false.
    const DataKeySlot* slot = session_.DataKey(key_id);
    if (slot == nullptr || session_.data_cipher() == nullptr) return false;
    // Packet ids are counted per key: the first use of a key id stores 1, and later calls find the
    // stored counter again. A key made by renegotiation thus starts at 1, whatever key 0 has
    // reached.
    uint32_t& next = send_ids_.try_emplace(key_id, 1).first->second;
    std::vector<uint8_t> packet;
    // The peer id is the one the server pushed, or 0 if it pushed none; Take expects the same
    // value on the way in.
    const DataPacketIds ids{key_id, session_.push_options().peer_id.value_or(0)};
    if (EncryptDataPacket(*session_.data_cipher(), slot->keys.send, ids, next, plaintext,
                          packet) != EncryptDataStatus::kOk) {
      return false;
    }
    return socket_->Send(packet) == platform::kErrorSuccess;
  }

  // Searches all events since the driver was made, as they are not cleared. The key id must match
  // too: a kDataKeysReady of key 0 does not answer a question about key 1.
  bool HasEvent(ControlEventKind kind, uint8_t key_id = 0) const {
    for (const ControlEvent& event : events_) {
      if (event.kind == kind && event.key_id == key_id) return true;
    }
    return false;
  }
  // Gives the first fatal event, or null. The pointer leads into events_, so a later RunUntil that
  // adds events can invalidate it.
  const ControlEvent* Fatal() const {
    for (const ControlEvent& event : events_) {
      if (event.fatal) return &event;
    }
    return nullptr;
  }
  std::string Describe() const {
    std::string text;
    for (const ControlEvent& event : events_) {
      text += std::to_string(int(event.kind)) + "/" + std::to_string(event.key_id) + " " +
              event.text + " " + std::string(ControlErrorName(event.error.kind)) + " " +
              event.error.text + "\n";
    }
    return text;
  }
  const std::vector<std::vector<uint8_t>>& received() const { return received_; }
  const std::map<uint8_t, int>& data_keys_seen() const { return keys_seen_; }

 private:
  void SendQueued() {
    std::vector<uint8_t> datagram;
    while (session_.PopOutgoing(datagram)) socket_->Send(datagram);
  }

  void Take(std::span<const uint8_t> datagram, uint64_t now) {
    // Splits the traffic: what does not parse as a data packet goes to the session as a control
    // datagram, the rest is opened here.
    const std::optional<DataPacket> data = ParseDataPacket(datagram);
    if (!data) {
      session_.OnControlDatagram(datagram, now);
      return;
    }
    const DataKeySlot* slot = session_.DataKey(data->key_id);
    // Data for a key that is not ready yet is dropped without a trace, so a sender has to try
    // again, as ExpectEcho does.
    if (slot == nullptr || session_.data_cipher() == nullptr) return;
    // Each key id gets its own window at its first packet; with a shared one, the low packet ids
    // of a new key would be judged against the high ones of the old key.
    auto window = replay_.try_emplace(data->key_id, platform::SystemClock()).first;
    std::vector<uint8_t> plaintext;
    const DataPacketIds expected{data->key_id, session_.push_options().peer_id.value_or(0)};
    if (DecryptDataPacket(*session_.data_cipher(), slot->keys.receive, expected, window->second,
                          datagram, plaintext) == DecryptDataStatus::kOk) {
      // Only a packet that was opened successfully is counted, reported to the session and kept; a
      // forged or repeated one changes nothing here.
      ++keys_seen_[data->key_id];
      session_.OnDataReceived(data->key_id, now);
      received_.push_back(std::move(plaintext));
    }
  }

  // Borrowed: the session must outlive the driver.
  ControlSession& session_;
  std::unique_ptr<platform::UdpSocket> socket_;
  platform::DatagramBatch batch_;
  std::vector<ControlEvent> events_;
  std::map<uint8_t, uint32_t> send_ids_;
  std::map<uint8_t, ReplayWindow> replay_;
  std::map<uint8_t, int> keys_seen_;
  std::vector<std::vector<uint8_t>> received_;
};

// Holds one network lab and one server per test. StartServer comes first in each test, because
// Config and InClient read ports, keys and names from server_.
class ControlSessionNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = platform::NetworkLab::Create(reason);
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
  }
  void TearDown() override {
    // The server was started on the lab, so it has to stop before the lab goes away.
    server_.reset();
    lab_.reset();
  }

  void StartServer(testing::OpenVpnTestServerOptions options) {
    std::string error;
    server_ = testing::OpenVpnTestServer::Start(*lab_, std::move(options), error);
    ASSERT_TRUE(server_) << error;
  }

  // Builds a config that fits the running server, with certificates, keys and name taken from it.
  // Tests then change single fields to provoke one particular failure.
  ControlSessionConfig Config() const {
    ControlSessionConfig config;
    config.ca_pem = server_->pki().ca_pem();
    config.cert_pem = server_->client().certificate_pem;
    config.key_pem.assign(server_->client().key_pem.begin(), server_->client().key_pem.end());
    const auto& key = server_->tls_crypt_v2_client_key();
    config.tls_crypt_v2_key_pem.assign(key.begin(), key.end());
    config.verify_x509_name = server_->options().server_name;
    config.peer_info.version = "0.1";
    config.peer_info.gui_version = "kivovpn-test";
    return config;
  }

  // Runs `body` with a started session and its driver on a thread inside the client namespace.
  void InClient(const ControlSessionConfig& config,
                const std::function<void(ControlSession&, SessionDriver&)>& body) {
    ControlError error;
    // Made outside the thread body, so it outlives the driver, which keeps only a reference to it.
    std::unique_ptr<ControlSession> session = ControlSession::Create(config, error);
    ASSERT_TRUE(session) << error.text;
    // A socket belongs to the network namespace of the thread that creates it, so Open has to run
    // in here to reach the server from the client's side.
    const bool entered = platform::RunInNamespaceThread(lab_->client(), [&] {
      SessionDriver driver(*session);
      ASSERT_TRUE(driver.Open(server_->port()));
      ASSERT_TRUE(session->Start(platform::SystemClock().NowMs(), 1'700'000'000));
      body(*session, driver);
    });
    ASSERT_TRUE(entered);
  }

  // An echo to the server's tunnel address on `key_id`, answered on any key. Sent again each
  // second: the server drops data on a key it is still finishing.
  static void ExpectEcho(ControlSession& session, SessionDriver& driver, uint8_t key_id,
                         uint16_t sequence) {
    std::array<uint8_t, 4> from{};
    std::array<uint8_t, 4> to{};
    ASSERT_TRUE(session.push_options().ifconfig);
    // The source is the tunnel address the server pushed, so the reply is routed back to this
    // client.
    ASSERT_TRUE(platform::ParseIpv4Address(session.push_options().ifconfig->local, from));
    ASSERT_TRUE(platform::ParseIpv4Address("10.8.0.1", to));
    // received() is never emptied, so each call in a test needs a new sequence number; with a used
    // one the earlier reply would count at once.
    const auto answered = [&] {
      for (const auto& packet : driver.received()) {
        if (IsEchoReply(packet, sequence)) return true;
      }
      return false;
    };
    // Up to five sends with up to a second of waiting after each. All carry the same sequence, so
    // a late reply to an earlier send counts as well.
    for (int attempt = 0; attempt < 5 && !answered(); ++attempt) {
      ASSERT_TRUE(driver.SendData(key_id, EchoRequest(from, to, sequence)));
      driver.RunUntil(answered, 1'000);
    }
    EXPECT_TRUE(answered()) << driver.Describe();
  }
  std::string ServerLogTail() const {
    const std::string log = server_->Log();
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  std::unique_ptr<platform::NetworkLab> lab_;
  std::unique_ptr<testing::OpenVpnTestServer> server_;
};

TEST_F(ControlSessionNetnsTest, ConnectsPullsOptionsAndMovesData) {
  testing::OpenVpnTestServerOptions options;
  options.push_routes = {"10.99.0.0 255.255.0.0"};
  options.push_dns_servers = {"10.8.0.53"};
  options.keepalive = testing::TestServerKeepalive{10, 60};
  StartServer(options);
  ControlSessionConfig config = Config();
  // AES-128-GCM is offered first on purpose of the check below: a result of AES-256-GCM cannot
  // come from the client's order.
  config.data_ciphers = {"AES-128-GCM", "AES-256-GCM"};
  InClient(config, [&](ControlSession& session, SessionDriver& driver) {
    // A fatal event ends the wait too, so a failed connect shows up at once instead of after 20
    // seconds. The state is therefore asserted separately afterwards.
    ASSERT_TRUE(driver.RunUntil([&] { return session.state() == ControlSessionState::kActive ||
                                             driver.Fatal() != nullptr; },
                                kConnectTimeoutMs))
        << driver.Describe() << server_->Log();
    ASSERT_EQ(session.state(), ControlSessionState::kActive) << driver.Describe();
    EXPECT_TRUE(driver.HasEvent(ControlEventKind::kServerResponded));
    EXPECT_TRUE(driver.HasEvent(ControlEventKind::kTlsEstablished));
    EXPECT_TRUE(driver.HasEvent(ControlEventKind::kKeyStateActive));
    EXPECT_TRUE(driver.HasEvent(ControlEventKind::kDataKeysReady));
    EXPECT_EQ(session.peer_common_name(), server_->options().server_name);

    const PushOptions& pushed = session.push_options();
    ASSERT_TRUE(pushed.ifconfig);
    EXPECT_EQ(pushed.ifconfig->local, server_->ClientTunnelAddress(server_->client()));
    EXPECT_EQ(pushed.topology, Topology::kSubnet);
    ASSERT_EQ(pushed.routes.size(), 1u);
    EXPECT_EQ(pushed.routes[0].network, "10.99.0.0");
    EXPECT_EQ(pushed.routes[0].netmask, "255.255.0.0");
    EXPECT_EQ(pushed.dns_servers, std::vector<std::string>{"10.8.0.53"});
    EXPECT_TRUE(pushed.peer_id.has_value());
    // The server picks the first of its own list that the client offers.
    EXPECT_EQ(pushed.cipher, "AES-256-GCM");
    EXPECT_TRUE(pushed.UseTlsEkm());
    EXPECT_EQ(pushed.ping, 10u);
    EXPECT_EQ(pushed.ping_restart, 60u);

    // SendKeyId lets the session name the key to send on, where the renegotiation test asks for
    // fixed key ids.
    ExpectEcho(session, driver, session.SendKeyId(), 1);
    EXPECT_TRUE(session.SendControlMessage("EXIT", platform::SystemClock().NowMs()));
  });
  EXPECT_TRUE(server_->WaitForLog("Peer Connection Initiated", std::chrono::seconds(5)));
}

TEST_F(ControlSessionNetnsTest, RenegotiatesWhenTheServerAsksAndKeepsMovingData) {
  testing::OpenVpnTestServerOptions options;
  // Short enough for the server to start a new key during the test; the 30-second wait below
  // leaves room for that and the second handshake.
  options.reneg_seconds = 10;
  StartServer(options);
  InClient(Config(), [&](ControlSession& session, SessionDriver& driver) {
    ASSERT_TRUE(driver.RunUntil([&] { return session.state() == ControlSessionState::kActive; },
                                kConnectTimeoutMs))
        << driver.Describe() << server_->Log();
    // Key 0 must carry data before the renegotiation, so a later failure can be put down to the
    // change of keys.
    ExpectEcho(session, driver, 0, 1);
    // Key id 1 has to be named, since the event for key 0 is already in the driver's history.
    ASSERT_TRUE(driver.RunUntil(
        [&] { return driver.HasEvent(ControlEventKind::kDataKeysReady, 1) || driver.Fatal(); },
        30'000))
        << driver.Describe() << server_->Log();
    ASSERT_EQ(driver.Fatal(), nullptr) << driver.Describe();
    EXPECT_TRUE(driver.HasEvent(ControlEventKind::kRenegotiationStarted, 1));
    // After the change the new key 1 is primary and key 0 lives on as the lame duck, which lets
    // packets still under way be opened.
    ASSERT_NE(session.PrimaryDataKey(), nullptr);
    EXPECT_EQ(session.PrimaryDataKey()->key_id, 1);
    ASSERT_NE(session.LameDuckDataKey(), nullptr);
    EXPECT_EQ(session.LameDuckDataKey()->key_id, 0);
    ExpectEcho(session, driver, 1, 2);
    if (HasFailure()) ADD_FAILURE() << ServerLogTail();
    // The old key still carries data during the transition.
    ExpectEcho(session, driver, 0, 3);
  });
}

// Both cases are refused on the client's side, so one server with a valid identity serves them
// all: first its chain does not lead to the configured CA, then the chain holds but the name
// differs.
TEST_F(ControlSessionNetnsTest, RefusesAServerItCannotTrust) {
  StartServer({});
  struct Case {
    const char* name;
    std::function<void(ControlSessionConfig&)> change;
    ControlErrorKind expected;
  };
  const Case cases[] = {
      {"unrelated CA",
       [&](ControlSessionConfig& c) { c.ca_pem = server_->pki().unrelated_ca_pem(); },
       ControlErrorKind::kCertificateVerify},
      {"wrong name", [](ControlSessionConfig& c) { c.verify_x509_name = "not-the-server"; },
       ControlErrorKind::kX509NameMismatch},
  };
  for (const Case& c : cases) {
    // A fresh config per case keeps the wrong CA of the first from hiding the wrong name of the
    // second.
    ControlSessionConfig config = Config();
    c.change(config);
    InClient(config, [&](ControlSession& session, SessionDriver& driver) {
      ASSERT_TRUE(driver.RunUntil([&] { return driver.Fatal() != nullptr; }, kConnectTimeoutMs))
          << c.name << "\n" << driver.Describe();
      EXPECT_EQ(driver.Fatal()->error.kind, c.expected) << c.name << "\n" << driver.Describe();
      EXPECT_EQ(session.state(), ControlSessionState::kEnded);
      // The refusal must come before any data key exists, so nothing could have been sent to that
      // server.
      EXPECT_EQ(session.PrimaryDataKey(), nullptr);
    });
  }
}

// Under TLS 1.3 the server judges our certificate after our side of the handshake ended, and
// then drops the session without sending its alert: only the hand window ends the attempt.
TEST_F(ControlSessionNetnsTest, ARevokedClientEndsAsAFailedTlsHandshakeAtTheHandWindow) {
  StartServer({});
  std::string error;
  const testing::TestClientIdentity* revoked = server_->AddClient("revoked", error);
  ASSERT_TRUE(revoked) << error;
  ASSERT_TRUE(server_->Revoke(*revoked, error)) << error;
  ControlSessionConfig config = Config();
  config.cert_pem = revoked->certificate_pem;
  config.key_pem.assign(revoked->key_pem.begin(), revoked->key_pem.end());
  // Three seconds stay well below the 20-second wait, so the session's own limit ends the attempt.
  // The error text gives it in seconds, hence "within 3 ".
  config.hand_window_ms = 3'000;
  InClient(config, [&](ControlSession& session, SessionDriver& driver) {
    ASSERT_TRUE(driver.RunUntil([&] { return driver.Fatal() != nullptr; }, kConnectTimeoutMs))
        << driver.Describe();
    // Shows that the server did answer, which rules out a dead link as the cause of the time-out.
    EXPECT_TRUE(driver.HasEvent(ControlEventKind::kServerResponded));
    EXPECT_EQ(driver.Fatal()->error.kind, ControlErrorKind::kTlsHandshake) << driver.Describe();
    EXPECT_NE(driver.Fatal()->error.text.find("TLS key negotiation failed to occur within 3 "),
              std::string::npos)
        << driver.Fatal()->error.text;
    EXPECT_EQ(session.state(), ControlSessionState::kEnded);
  });
  // The client sees only a time-out; the server's log is what ties it to the revoked certificate.
  EXPECT_TRUE(server_->WaitForLog("certificate revoked", std::chrono::seconds(5)))
      << ServerLogTail();
}

}  // namespace
}  // namespace kivovpn::ovpn
