// The WireGuard connect through the installed service beside a tunnel made by hand, in the same lab
// namespaces against the same wireguard-go peer. Run by hand, as root, while no tunnel test runs
// (their load would be in the figures); wireguard-go's banners go to the standard error, the
// figures to the standard output:
//   build/default/windows/runner/service/wireguard/wireguard_connect_benchmark [rounds] 2>/dev/null
// It prints, over `rounds` rounds (default 20), the time from the stand-in client's connect
// request on a fresh connection to the service's reply (tunnel service start, handshake and
// protections included) with a row for each of its phases as the service marks them, the time from
// starting a hand-made wireguard-go device to the first answered ping through it, and the TCP
// throughput of iperf3 through either tunnel. Everything it made (lab, service, peer, devices) goes
// when it ends, also after a failed step.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/bench/connect_benchmark_support.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/wireguard/testing/lab_connect_request.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using codec::DecodedEnvelope;
using codec::EnvelopeKind;
using codec::TypedValueMap;
using host::bench::AllSucceeded;
using host::bench::Failed;
using host::testing::ReplyOutcome;
using platform::kErrorSuccess;
using platform::NetworkLab;

constexpr int kDefaultRounds = 20;
constexpr int kThroughputRuns = 3;
constexpr const char* kThroughputSeconds = "5";
constexpr const char* kIperfPort = "5201";
constexpr const char* kAccount = "bench-account";
constexpr auto kPingBound = std::chrono::seconds(10);
// Fine polls: the wait for a device's control socket is part of the hand-made tunnel's time.
constexpr int kSocketPolls = 5000;
constexpr auto kPollInterval = std::chrono::milliseconds(1);

std::vector<host::testing::RelayedCall> ConnectCalls(const std::string& server_key) {
  return {{"wireguard.prepareConnection", TypedValueMap{}},
          {"wireguard.connect", testing::LabConnectRequest(server_key, testing::PeerEndpoint())}};
}

bool Run(const std::vector<std::string>& argv, const std::string& what) {
  std::string output;
  if (platform::RunLabCommand(argv, &output) != kErrorSuccess) return Failed(what + ": " + output);
  return true;
}

uint32_t PingPeer(const NetworkLab& lab) {
  return platform::ResultInNamespaceThread(
      lab.client(), [] { return platform::LabPing(testing::kPeerTunnelAddress, kPingBound); });
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The client's tunnel made by hand as an operator would, in the lab's client namespace: its own
// wireguard-go device, configured with wg from a root-only key file, addressed, up and routed to
// the peer's tunnel address. Its process ends (and its device with it) when this goes.
class HandMadeTunnel {
 public:
  ~HandMadeTunnel() {
    if (!process_) return;
    process_->Terminate();
    process_->Join();
  }

  bool Start(const NetworkLab& lab, const std::string& name, const fs::path& key_file,
             const std::string& peer_key) {
    process_ = platform::StartLabCommand(
        {"ip", "netns", "exec", lab.client(), "wireguard-go", "-f", name});
    if (!process_) return Failed("wireguard-go did not start");
    const fs::path socket = fs::path("/var/run/wireguard") / (name + ".sock");
    std::error_code error;
    for (int poll = 0; poll < kSocketPolls && !fs::exists(socket, error); ++poll) {
      std::this_thread::sleep_for(kPollInterval);
    }
    return Run({"ip", "netns", "exec", lab.client(), "wg", "set", name, "private-key",
                key_file.string(), "peer", peer_key, "endpoint", testing::PeerEndpoint(),
                "allowed-ips", std::string(testing::kPeerTunnelAddress) + "/32"},
               "wg set") &&
           Run({"ip", "-n", lab.client(), "address", "add",
                std::string(testing::kClientTunnelAddress) + "/32", "dev", name},
               "address") &&
           Run({"ip", "-n", lab.client(), "link", "set", name, "up"}, "link up") &&
           Run({"ip", "-n", lab.client(), "route", "add",
                std::string(testing::kPeerTunnelAddress) + "/32", "dev", name},
               "route");
  }

 private:
  std::unique_ptr<platform::TestChild> process_;
};

// One iperf3 run from the client namespace to a one-off server on the peer's tunnel address: the
// receiver's Mbit/s, empty on a failure.
std::optional<double> Throughput(const NetworkLab& lab, const fs::path& folder) {
  const std::unique_ptr<platform::TestChild> server = platform::StartLabCommand(
      {"ip", "netns", "exec", lab.server(), "iperf3", "-s", "-1", "-B", testing::kPeerTunnelAddress,
       "-p", kIperfPort, "--logfile", (folder / "iperf3-server.log").string()});
  if (!server) {
    Failed("iperf3 server");
    return std::nullopt;
  }
  bool listening = false;
  for (int poll = 0; poll < kSocketPolls && !listening; ++poll) {
    listening =
        !testing::InNamespace(lab.server(), {"ss", "-Hltn", std::string("sport = :") + kIperfPort})
             .empty();
    if (!listening) std::this_thread::sleep_for(kPollInterval);
  }
  if (!listening) {
    Failed("iperf3 server does not listen");
    return std::nullopt;
  }
  std::string output;
  const uint32_t result = platform::RunLabCommand(
      {"ip", "netns", "exec", lab.client(), "iperf3", "-c", testing::kPeerTunnelAddress, "-p",
       kIperfPort, "-t", kThroughputSeconds, "-J"},
      &output);
  const size_t start = output.find('{');
  const nlohmann::json report =
      nlohmann::json::parse(start == std::string::npos ? "" : output.substr(start), nullptr, false);
  const nlohmann::json::json_pointer received("/end/sum_received/bits_per_second");
  if (result != kErrorSuccess || report.is_discarded() || !report.contains(received) ||
      !report.at(received).is_number()) {
    Failed("iperf3: " + output);
    return std::nullopt;
  }
  return report.at(received).get<double>() / 1e6;
}

bool Throughputs(const NetworkLab& lab, const fs::path& folder, std::vector<double>& mbits) {
  for (int run = 0; run < kThroughputRuns; ++run) {
    const std::optional<double> figure = Throughput(lab, folder);
    if (!figure) return false;
    mbits.push_back(*figure);
  }
  return true;
}

void PrintThroughput(const char* what, const std::vector<double>& mbits) {
  if (mbits.empty()) return;
  std::string runs;
  for (const double figure : mbits) runs += " " + std::to_string(static_cast<int>(figure + 0.5));
  std::printf("%-34s %6zu %9.0f  runs:%s\n", what, mbits.size(),
              host::bench::Percentile(mbits, 0.5), runs.c_str());
}

struct Figures {
  std::vector<double> service_connect;  // seconds
  std::vector<std::pair<std::string, std::vector<double>>> service_phases;  // seconds
  std::vector<double> hand_made_ping;   // seconds
  std::vector<double> service_mbits;
  std::vector<double> hand_made_mbits;
};

void PrintFigures(int rounds, const Figures& figures) {
  std::printf("\nnproc %u, %d rounds, %d iperf3 runs of %s s each\n",
              std::thread::hardware_concurrency(), rounds, kThroughputRuns, kThroughputSeconds);
  host::bench::PrintTimesHeader("time (s)");
  host::bench::PrintTimes("service: connect to reply", figures.service_connect);
  host::bench::PrintPhases(figures.service_phases);
  host::bench::PrintTimes("hand-made: start to first ping", figures.hand_made_ping);
  std::printf("%-34s %6s %9s\n", "TCP throughput (Mbit/s)", "n", "median");
  PrintThroughput("service tunnel (kill switch on)", figures.service_mbits);
  PrintThroughput("hand-made tunnel", figures.hand_made_mbits);
}

// The service's connects, then iperf3 through its tunnel; false after a failed step.
bool MeasureService(const NetworkLab& lab, host::testing::ServiceInNamespace& service,
                    const std::string& server_key, int rounds, Figures& figures) {
  const std::vector<host::testing::RelayedCall> connect = ConnectCalls(server_key);
  const std::vector<host::testing::RelayedCall> disconnect = {{"wireguard.disconnect", {}}};
  const host::bench::PhaseMarks marks(service.root().paths().Run());
  for (int round = 0; round < rounds; ++round) {
    marks.Clear();
    const host::testing::ServiceInNamespace::TimedReplies timed = service.TimedRelay(connect);
    if (!AllSucceeded(timed.replies, connect.size(), "connect") ||
        timed.micros.size() != connect.size()) {
      return false;
    }
    figures.service_connect.push_back(static_cast<double>(timed.micros.back()) / 1e6);
    marks.AddRound(figures.service_phases);
    if (!AllSucceeded(service.Relay(disconnect), 1, "disconnect")) return false;
  }
  if (!AllSucceeded(service.Relay(connect), connect.size(), "connect")) return false;
  if (const uint32_t ping = PingPeer(lab); ping != kErrorSuccess) {
    return Failed("no ping through the service's tunnel: " + std::to_string(ping));
  }
  const bool measured = Throughputs(lab, service.root().path(), figures.service_mbits);
  return AllSucceeded(service.Relay(disconnect), 1, "disconnect") && measured;
}

// The hand-made tunnel's rounds, each from a fresh device, then iperf3 through one.
bool MeasureHandMade(const NetworkLab& lab, const fs::path& folder, const std::string& server_key,
                     const fs::path& key_file, int rounds, Figures& figures) {
  const std::string prefix = testing::UniqueName("kvb");
  for (int round = 0; round <= rounds; ++round) {
    HandMadeTunnel tunnel;
    const auto start = Clock::now();
    if (!tunnel.Start(lab, prefix + "r" + std::to_string(round), key_file, server_key)) {
      return false;
    }
    if (const uint32_t ping = PingPeer(lab); ping != kErrorSuccess) {
      return Failed("no ping through the hand-made tunnel: " + std::to_string(ping));
    }
    if (round < rounds) {
      figures.hand_made_ping.push_back(Seconds(Clock::now() - start));
    } else if (!Throughputs(lab, folder, figures.hand_made_mbits)) {
      return false;
    }
  }
  return true;
}

// A root-only file with the key, written only once nobody else can read it.
bool WriteKeyFile(const fs::path& file, const std::string& key) {
  std::ofstream(file).close();
  std::error_code error;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, error);
  if (error) return Failed("key file");
  std::ofstream out(file, std::ios::trunc);
  out << key << "\n";
  return out.good() || Failed("key file");
}

int Benchmark(int rounds) {
  std::string reason;
  const std::unique_ptr<NetworkLab> lab = NetworkLab::Create({.ipv6 = true}, reason);
  if (!lab) return std::printf("no lab (run as root): %s\n", reason.c_str()), 2;
  // Declared after the lab: the service is uninstalled and the peer stopped while their
  // namespaces still exist.
  host::testing::ServiceInNamespace service(lab->client());
  if (const ::testing::AssertionResult installed = service.Install(); !installed) {
    return std::printf("install failed: %s\n", installed.message()), 2;
  }
  const DecodedEnvelope key =
      service.Call("wireguard.getOrCreatePublicKey", TypedValueMap{{"accountId", kAccount}});
  if (key.kind != EnvelopeKind::kSuccess || !key.result.AsString()) {
    return std::printf("no client key: %s\n", ReplyOutcome(key).c_str()), 2;
  }
  const fs::path folder = service.root().path();
  const testing::KeyPair server_keys = testing::MakeKeyPair();
  testing::ServerPeer peer;
  if (!peer.Start(*lab, folder, server_keys, *key.result.AsString(), reason)) {
    return std::printf("peer: %s\n", reason.c_str()), 2;
  }

  Figures figures;
  bool complete = MeasureService(*lab, service, server_keys.public_key, rounds, figures);
  // The peer knows one client key: now the hand-made device's.
  const testing::KeyPair hand_made_keys = testing::MakeKeyPair();
  const fs::path key_file = folder / "hand-made.key";
  complete = complete && WriteKeyFile(key_file, hand_made_keys.private_key) &&
             (peer.Start(*lab, folder, server_keys, hand_made_keys.public_key, reason) ||
              Failed("peer: " + reason)) &&
             MeasureHandMade(*lab, folder, server_keys.public_key, key_file, rounds, figures);
  PrintFigures(rounds, figures);
  return complete ? 0 : 2;
}

}  // namespace
}  // namespace kivovpn::wireguard

int main(int argc, char** argv) {
  const int code = kivovpn::wireguard::Benchmark(kivovpn::host::bench::RoundsFromCommandLine(
      argc, argv, kivovpn::wireguard::kDefaultRounds));
  std::fflush(stdout);
  return code;
}
