// The engine against Debian's openvpn 2.6 server in the network lab: the client runs on a thread
// that entered the client namespace, so its socket and tunnel device are made there.
#include "windows/runner/ovpn/client/openvpn_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/ovpn/testing/lab_tun_setup.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::ovpn {
namespace {

using namespace std::chrono_literals;
using testing::OpenVpnTestServer;
using testing::OpenVpnTestServerOptions;

// Records everything the engine reports and lets the test wait for an event.
class RecordingClient : public OpenVpnClient {
 public:
  explicit RecordingClient(std::string ns) : ns_(std::move(ns)) {}

  void Event(const ClientEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  void Log(const std::string& text) override {
    std::lock_guard lock(mutex_);
    logs_.push_back(text);
  }
  bool SocketProtect(int, const std::string& remote, bool ipv6) override {
    std::lock_guard lock(mutex_);
    protected_.push_back(remote + (ipv6 ? " v6" : " v4"));
    return true;
  }
  void OnTransportEvent(TransportEvent event) override {
    std::lock_guard lock(mutex_);
    ++transport_[static_cast<size_t>(event)];
  }

  // Waits until the `count`-th event of that name arrived.
  bool WaitFor(std::string_view name, std::chrono::milliseconds timeout, size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const ClientEvent& event : events_) seen += event.name == name ? 1 : 0;
      return seen >= count;
    });
  }
  std::vector<ClientEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  std::vector<std::string> Protected() {
    std::lock_guard lock(mutex_);
    return protected_;
  }
  uint64_t TransportCount(TransportEvent event) {
    std::lock_guard lock(mutex_);
    return transport_[static_cast<size_t>(event)];
  }

 protected:
  std::unique_ptr<TunSetup> NewTunSetup() override {
    return std::make_unique<testing::LabTunSetup>(ns_);
  }

 private:
  std::string ns_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ClientEvent> events_;
  std::vector<std::string> logs_;
  std::vector<std::string> protected_;
  std::array<uint64_t, 5> transport_{};
};

// Runs Connect on a thread inside the client namespace until the test ends it.
class ConnectThread {
 public:
  ConnectThread(RecordingClient& client, const std::string& ns)
      : thread_([&client, ns, this] {
          entered_ = platform::RunInNamespaceThread(ns, [&] { status_ = client.Connect(); });
        }) {}
  ~ConnectThread() {
    if (thread_.joinable()) thread_.join();
  }
  ConnectStatus Join() {
    thread_.join();
    EXPECT_TRUE(entered_);
    return status_;
  }

 private:
  ConnectStatus status_;
  bool entered_ = false;
  std::thread thread_;
};

class OpenVpnClientNetnsTest : public ::testing::Test {
 protected:
  // False when the test cannot go on (it has been skipped or failed).
  [[nodiscard]] bool StartLab(OpenVpnTestServerOptions options) {
    std::string reason;
    lab_ = platform::NetworkLab::Create(reason);
    if (!lab_) {
      platform::MissingPrerequisite(reason);
      return false;
    }
    server_ = OpenVpnTestServer::Start(*lab_, std::move(options), reason);
    EXPECT_TRUE(server_) << reason;
    return server_ != nullptr;
  }

  ClientConfig Config(const testing::TestProfileOptions& profile = {}) const {
    ClientConfig config;
    const testing::SecretText text = server_->ClientProfile(profile);
    config.content.assign(text.begin(), text.end());
    config.socket_mark = 0x4b56;
    config.tun_name = "kvclient0";
    return config;
  }

  uint32_t PingServer(std::chrono::milliseconds timeout) const {
    uint32_t result = platform::kErrorGenFailure;
    platform::RunInNamespaceThread(lab_->client(), [&] {
      result = platform::LabPing(server_->server_tunnel_address(), timeout);
    });
    return result;
  }

  static std::vector<std::string> Names(const std::vector<ClientEvent>& events) {
    std::vector<std::string> names;
    for (const ClientEvent& event : events) names.push_back(event.name);
    return names;
  }

  std::unique_ptr<platform::NetworkLab> lab_;
  std::unique_ptr<OpenVpnTestServer> server_;
};

TEST_F(OpenVpnClientNetnsTest, PingsThroughTheTunnelWithEachCipherAndStopsWithinASecond) {
  if (!StartLab({})) return;
  for (const char* cipher : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
    SCOPED_TRACE(cipher);
    RecordingClient client(lab_->client());
    testing::TestProfileOptions profile;
    profile.data_ciphers = {cipher};
    const EvalResult eval = client.EvalConfig(Config(profile));
    ASSERT_FALSE(eval.error) << eval.message;
    ConnectThread connect(client, lab_->client());
    ASSERT_TRUE(client.WaitFor(kEventConnected, 20s)) << ::testing::PrintToString(Names(client.Events()));
    EXPECT_EQ(PingServer(5s), platform::kErrorSuccess);
    const ConnectionInfo info = client.GetConnectionInfo();
    EXPECT_EQ(info.cipher, cipher);
    EXPECT_EQ(info.vpn_ip4, server_->ClientTunnelAddress(server_->client()));

    const auto stop_at = std::chrono::steady_clock::now();
    client.Stop();
    const ConnectStatus status = connect.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
    EXPECT_FALSE(status.error) << status.status << " " << status.message;
    EXPECT_GT(client.GetTransportStats().tun_packets_in, 0u);
    EXPECT_GT(client.GetTransportStats().tun_packets_out, 0u);

    // The sequence a host matches, from the first event to the last.
    const std::vector<ClientEvent> events = client.Events();
    EXPECT_EQ(Names(events),
              (std::vector<std::string>{"RESOLVE", "WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP",
                                        "ADD_ROUTES", "CONNECTED", "DISCONNECTED"}));
    for (const ClientEvent& event : events) {
      EXPECT_FALSE(event.error || event.fatal) << event.name;
      if (event.name == kEventConnected) EXPECT_EQ(event.vpn_interface_index, info.tun_index);
      else EXPECT_EQ(event.vpn_interface_index, kNoInterfaceIndex) << event.name;
    }
    const std::vector<std::string> logs = client.Logs();
    auto index_of = [&](auto match) {
      for (size_t i = 0; i < logs.size(); ++i) {
        if (match(logs[i])) return static_cast<int>(i);
      }
      return -1;
    };
    const int tap = index_of([](const std::string& l) {
      return l.find("Open TAP device") != std::string::npos && l.find("SUCCEEDED") != std::string::npos;
    });
    const int contacting =
        index_of([](const std::string& l) { return l.find("Contacting ") != std::string::npos; });
    const int connecting = index_of([](const std::string& l) { return l.rfind("Connecting to ", 0) == 0; });
    const int active = index_of([](const std::string& l) { return l == "Session is ACTIVE"; });
    EXPECT_TRUE(tap >= 0 && tap < contacting && contacting < connecting && connecting < active)
        << ::testing::PrintToString(logs);
    EXPECT_EQ(client.Protected(), (std::vector<std::string>{"198.18.2.2 v4"}));
    EXPECT_EQ(client.TransportCount(TransportEvent::kPeerReady), 1u);
    EXPECT_EQ(client.TransportCount(TransportEvent::kSendAttempt),
              client.TransportCount(TransportEvent::kSendCompleted) +
                  client.TransportCount(TransportEvent::kSendFailed));
    EXPECT_GT(client.TransportCount(TransportEvent::kPacketReceived), 0u);
  }
}

TEST_F(OpenVpnClientNetnsTest, RefusedSessionsEndWithTheFailingEvent) {
  if (!StartLab({})) return;
  std::string error;
  const testing::TestClientIdentity* revoked = server_->AddClient("revoked", error);
  ASSERT_TRUE(revoked) << error;
  ASSERT_TRUE(server_->Revoke(*revoked, error)) << error;
  struct Case {
    const char* what;
    testing::TestProfileOptions profile;
    const testing::TestClientIdentity* identity;
    std::string_view event;
    uint32_t connect_timeout_ms;
  };
  testing::TestProfileOptions wrong_ca;
  wrong_ca.ca_pem = server_->pki().unrelated_ca_pem();
  testing::TestProfileOptions wrong_name;
  wrong_name.verify_name = "not-the-server";
  const Case cases[] = {
      {"wrong CA", wrong_ca, nullptr, kEventCertVerifyFail, 6'000},
      {"wrong server name", wrong_name, nullptr, kEventCertVerifyFail, 6'000},
      // Under TLS 1.3 the server judges the client's certificate after the client's handshake
      // ended and then drops it without sending its alert: the engine's 60 s hand window ends
      // the attempt, before this connect time-out.
      {"revoked client", {}, revoked, kEventTlsHandshakeFailure, 90'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingClient client(lab_->client());
    ClientConfig config = Config(c.profile);
    if (c.identity != nullptr) {
      const testing::SecretText text = server_->ClientProfile(*c.identity, c.profile);
      config.content.assign(text.begin(), text.end());
    }
    config.connect_timeout_ms = c.connect_timeout_ms;
    ASSERT_FALSE(client.EvalConfig(config).error);
    ConnectThread connect(client, lab_->client());
    const ConnectStatus status = connect.Join();
    EXPECT_TRUE(status.error);
    EXPECT_EQ(status.status, c.event) << status.message << ::testing::PrintToString(client.Logs())
                                      << ::testing::PrintToString(Names(client.Events()));
    const std::vector<ClientEvent> events = client.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].name, c.event);
    EXPECT_TRUE(events[events.size() - 2].fatal);
    EXPECT_EQ(events.back().name, kEventDisconnected);
  }

  // No server at all: the attempts go on until the connect time-out.
  server_->Kill();
  RecordingClient client(lab_->client());
  ClientConfig config = Config();
  config.connect_timeout_ms = 3000;
  config.reconnect_pause_ms = 500;
  ASSERT_FALSE(client.EvalConfig(config).error);
  ConnectThread connect(client, lab_->client());
  const ConnectStatus status = connect.Join();
  EXPECT_TRUE(status.error);
  EXPECT_EQ(status.status, kEventConnectionTimeout);
  EXPECT_EQ(client.Events().back().name, kEventDisconnected);
}

TEST_F(OpenVpnClientNetnsTest, TrafficSurvivesThreeRenegotiations) {
  OpenVpnTestServerOptions options;
  options.reneg_seconds = 10;
  options.keepalive = testing::TestServerKeepalive{2, 20};
  if (!StartLab(std::move(options))) return;
  RecordingClient client(lab_->client());
  ASSERT_FALSE(client.EvalConfig(Config()).error);
  ConnectThread connect(client, lab_->client());
  ASSERT_TRUE(client.WaitFor(kEventConnected, 20s));
  const auto until = std::chrono::steady_clock::now() + 36s;
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(PingServer(4s), platform::kErrorSuccess) << "ping " << pings;
    ++pings;
    std::this_thread::sleep_for(1s);
  }
  size_t renegotiated = 0;
  for (const std::string& line : client.Logs()) {
    renegotiated += line.rfind("Key state ", 0) == 0 ? 1 : 0;
  }
  EXPECT_GE(renegotiated, 3u);
  client.Stop();
  const ConnectStatus status = connect.Join();
  EXPECT_FALSE(status.error) << status.message;
  EXPECT_EQ(Names(client.Events()).size(), 8u);  // no reconnection on the way
}

TEST_F(OpenVpnClientNetnsTest, ReconnectsWhenTheServerComesBack) {
  OpenVpnTestServerOptions options;
  options.keepalive = testing::TestServerKeepalive{1, 4};
  if (!StartLab(std::move(options))) return;
  RecordingClient client(lab_->client());
  ClientConfig config = Config();
  config.reconnect_pause_ms = 500;
  ASSERT_FALSE(client.EvalConfig(config).error);
  ConnectThread connect(client, lab_->client());
  ASSERT_TRUE(client.WaitFor(kEventConnected, 20s));
  server_->Kill();
  ASSERT_TRUE(client.WaitFor(kEventReconnecting, 15s));
  std::string error;
  ASSERT_TRUE(server_->Restart(error)) << error;
  ASSERT_TRUE(client.WaitFor(kEventConnected, 30s, 2));
  EXPECT_EQ(PingServer(5s), platform::kErrorSuccess);
  client.Stop();
  const ConnectStatus status = connect.Join();
  EXPECT_FALSE(status.error) << status.message;
  const std::vector<std::string> names = Names(client.Events());
  // After the first CONNECTED: one or more RECONNECTING, then a new session up to CONNECTED.
  const auto first = std::find(names.begin(), names.end(), "CONNECTED");
  ASSERT_NE(first, names.end());
  EXPECT_EQ(*(first + 1), "RECONNECTING");
  EXPECT_EQ(names.back(), "DISCONNECTED");
}

}  // namespace
}  // namespace kivovpn::ovpn
