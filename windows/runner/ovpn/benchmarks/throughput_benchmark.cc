// Tunnel throughput and connect time against Debian's openvpn 2.6 server in the network lab,
// through Debian's openvpn client (the baseline) and through our engine, with the ratios:
// - TCP: iperf3 from the client namespace to the server's tunnel address, the client's processor
//   time per Gbit carried, and the server's (single-threaded, so it caps both clients);
// - UDP upload, limited by the client: 1,428-byte packets pushed into the tunnel as fast as the
//   kernel takes them, counted where the client's datagrams reach the server's namespace (and,
//   behind the server, by a sink); the client's processor time;
// - UDP download: the same load from behind the server, for the client socket's drops.
// Run by hand as root on an otherwise quiet machine:
//   ovpn_throughput_benchmark [--seconds N] [--cipher NAME]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/ovpn/benchmarks/engine_tunnel_client.h"
#include "windows/runner/ovpn/benchmarks/tunnel_client.h"
#include "windows/runner/ovpn/benchmarks/udp_load.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/ovpn/testing/reference_openvpn_client.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_process.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::ovpn::benchmarks {
namespace {

using testing::OpenVpnTestServer;
using testing::SecretText;

constexpr std::chrono::milliseconds kConnectTimeout{30000};
constexpr std::chrono::milliseconds kIperfStartTimeout{10000};
constexpr std::chrono::milliseconds kIperfGrace{2000};

class DebianOpenVpnClient : public TunnelClient {
 public:
  std::string Name() const override { return "openvpn 2.6 client"; }
  bool Connect(const platform::NetworkLab& lab, const SecretText& profile,
               std::string& error) override {
    client_ = testing::ReferenceOpenVpnClient::Start(lab.client(), profile, error);
    return client_ && client_->WaitConnected(kConnectTimeout, error);
  }
  void Disconnect() override { client_.reset(); }
  double CpuSeconds() const override {
    return client_ ? platform::TaskCpuSeconds(client_->Pid()).value_or(0) : 0;
  }

 private:
  std::unique_ptr<testing::ReferenceOpenVpnClient> client_;
};

struct Measurement {
  double connect_seconds = 0;
  int seconds = 0;
  // TCP
  double sent_bits_per_second = 0;
  double received_bits_per_second = 0;
  double cpu_seconds = 0;  // the client's processor time while iperf3 ran
  double server_cpu_seconds = 0;
  uint64_t server_drops = 0;
  // UDP upload
  uint64_t load_sent = 0;
  uint64_t wire_packets = 0;  // what reached the server's namespace from the client
  uint64_t sink_packets = 0;  // what the server passed on to the sink
  double load_cpu_seconds = 0;
  // UDP download
  uint64_t download_packets = 0;
  uint64_t upload_drops = 0;  // by the client's transport socket, in each load
  uint64_t download_drops = 0;
};

double ServerCpuSeconds(const OpenVpnTestServer& server) {
  return platform::TaskCpuSeconds(server.Pid()).value_or(0);
}

// A sealed load packet on the wire: the tunnel's packet behind opcode, peer id, packet id and
// tag, in UDP and IPv4.
constexpr uint64_t kWireHeaders = 28;
constexpr uint64_t kWireDatagram = kLoadPacket + 24;

// The client's datagrams that reached the server's namespace, from the counter's bytes: a
// segmented send can arrive as one large packet with one set of headers.
uint64_t WireDatagrams(const Arrival& before, const Arrival& after) {
  const uint64_t packets = after.packets - before.packets;
  const uint64_t bytes = after.bytes - before.bytes;
  return (bytes - packets * kWireHeaders) / kWireDatagram;
}

// The number after `"bits_per_second":` in the named summary object of iperf3's JSON report.
std::optional<double> SummaryRate(const std::string& json, std::string_view summary) {
  const size_t object = json.rfind("\"" + std::string(summary) + "\"");
  if (object == std::string::npos) return std::nullopt;
  const std::string_view key = "\"bits_per_second\":";
  const size_t field = json.find(key, object);
  if (field == std::string::npos) return std::nullopt;
  const char* start = json.c_str() + field + key.size();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return value;
}

std::optional<Measurement> Measure(TunnelClient& client, const platform::NetworkLab& lab,
                                   const OpenVpnTestServer& server, int seconds,
                                   std::string& error) {
  Measurement result;
  const auto started = std::chrono::steady_clock::now();
  if (!client.Connect(lab, server.ClientProfile(), error)) {
    client.Disconnect();
    return std::nullopt;
  }
  result.connect_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.seconds = seconds;
  double cpu = client.CpuSeconds();
  const double server_cpu = ServerCpuSeconds(server);
  const uint64_t server_drops = SocketDrops(lab.server(), server.port());
  std::string report;
  const uint32_t ran = platform::RunLabCommand(
      {"ip", "netns", "exec", lab.client(), "iperf3", "--client", server.server_tunnel_address(),
       "--time", std::to_string(seconds), "--json"},
      &report);
  result.cpu_seconds = client.CpuSeconds() - cpu;
  result.server_cpu_seconds = ServerCpuSeconds(server) - server_cpu;
  result.server_drops = SocketDrops(lab.server(), server.port()) - server_drops;
  const auto sent = SummaryRate(report, "sum_sent");
  const auto received = SummaryRate(report, "sum_received");
  if (ran != platform::kErrorSuccess || !sent || !received) {
    client.Disconnect();
    error = "iperf3 failed:\n" + report;
    return std::nullopt;
  }
  result.sent_bits_per_second = *sent;
  result.received_bits_per_second = *received;

  const std::optional<Arrival> wire_before = Arrivals(lab.server());
  cpu = client.CpuSeconds();
  const auto upload = RunUdpLoad(lab.client(), lab.server(), server.server_tunnel_address(),
                                 seconds, error);
  result.load_cpu_seconds = client.CpuSeconds() - cpu;
  const std::optional<Arrival> wire_after = Arrivals(lab.server());
  result.upload_drops = SocketDrops(lab.client(), 0);
  const auto download = upload ? RunUdpLoad(lab.server(), lab.client(),
                                             server.ClientTunnelAddress(server.client()), seconds,
                                             error)
                               : std::nullopt;
  result.download_drops = SocketDrops(lab.client(), 0) - result.upload_drops;
  client.Disconnect();
  if (!upload || !download || !wire_before || !wire_after) {
    if (error.empty()) error = "no firewall counter in the server's namespace";
    return std::nullopt;
  }
  result.load_sent = upload->sent;
  result.wire_packets = WireDatagrams(*wire_before, *wire_after);
  result.sink_packets = upload->received;
  result.download_packets = download->received;
  return result;
}

// Processor seconds the client spent per gigabit it carried: what the tunnel costs, whatever
// limits the rate (the lab's single-threaded server usually does).
double CpuSecondsPerGigabit(const Measurement& m) {
  const double gigabits = m.received_bits_per_second * m.seconds / 1e9;
  return gigabits > 0 ? m.cpu_seconds / gigabits : 0;
}

double PacketsPerSecond(uint64_t packets, const Measurement& m) {
  return static_cast<double>(packets) / m.seconds;
}

double LoadBitsPerSecond(uint64_t packets, const Measurement& m) {
  return PacketsPerSecond(packets, m) * kLoadPacket * 8;
}

void Print(const std::string& name, const Measurement& m) {
  std::printf("%s: connect %.3f s\n", name.c_str(), m.connect_seconds);
  std::printf(
      "  TCP        %8.1f Mbit/s (sent %8.1f)   client CPU %5.1f%% of a core, %.3f s per Gbit   "
      "server CPU %5.1f%%, server socket drops %llu\n",
      m.received_bits_per_second / 1e6, m.sent_bits_per_second / 1e6,
      100.0 * m.cpu_seconds / m.seconds, CpuSecondsPerGigabit(m),
      100.0 * m.server_cpu_seconds / m.seconds, static_cast<unsigned long long>(m.server_drops));
  std::printf(
      "  UDP upload %8.1f kpps %6.2f Gbit/s from the client (offered %.1f kpps), %.1f kpps past "
      "the server   client CPU %5.1f%% of a core\n",
      PacketsPerSecond(m.wire_packets, m) / 1e3, LoadBitsPerSecond(m.wire_packets, m) / 1e9,
      PacketsPerSecond(m.load_sent, m) / 1e3, PacketsPerSecond(m.sink_packets, m) / 1e3,
      100.0 * m.load_cpu_seconds / m.seconds);
  std::printf(
      "  UDP download %.1f kpps delivered   client socket drops: until the download %llu, in it "
      "%llu\n",
      PacketsPerSecond(m.download_packets, m) / 1e3,
      static_cast<unsigned long long>(m.upload_drops),
      static_cast<unsigned long long>(m.download_drops));
}

int Run(int seconds, const std::string& cipher) {
  std::string error;
  const auto lab = platform::NetworkLab::Create(error);
  if (!lab) {
    std::fprintf(stderr, "no network lab: %s\n", error.c_str());
    return 1;
  }
  testing::OpenVpnTestServerOptions options;
  options.data_ciphers = {cipher};
  options.verbosity = 1;  // the server's log stays out of the measurement
  // The server as one would tune it for speed: it is single-threaded and caps both clients.
  options.extra_lines = {"fast-io", "rcvbuf 4194304", "sndbuf 4194304"};
  auto server = OpenVpnTestServer::Start(*lab, options, error);
  if (!server) {
    std::fprintf(stderr, "no server: %s\n", error.c_str());
    return 1;
  }
  // iperf3's server listens on the server's tunnel address and serves both runs.
  const auto iperf_output = server->folder() / "iperf3.log";
  uint32_t code = 0;
  auto iperf = platform::LabProcess::Start(
      {"ip", "netns", "exec", lab->server(), "iperf3", "--server", "--forceflush", "--bind",
       server->server_tunnel_address()},
      iperf_output, code);
  if (!iperf || !testing::WaitForLogText(iperf_output, 0, "Server listening", kIperfStartTimeout,
                                         [&] { return iperf->IsRunning(); }, error)) {
    std::fprintf(stderr, "no iperf3 server (error %u): %s\n", code, error.c_str());
    return 1;
  }
  if (!CountArrivals(lab->server(), server->port(), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("cipher %s, %d s per run\n", cipher.c_str(), seconds);

  DebianOpenVpnClient reference;
  const auto baseline = Measure(reference, *lab, *server, seconds, error);
  if (!baseline) {
    std::fprintf(stderr, "%s: %s\n", reference.Name().c_str(), error.c_str());
    return 1;
  }
  Print(reference.Name(), *baseline);

  // Our engine's client is plugged in here (engine_tunnel_client.cc).
  const auto engine = MakeEngineTunnelClient();
  const auto ours = Measure(*engine, *lab, *server, seconds, error);
  iperf->Stop(kIperfGrace);
  if (!ours) {
    std::fprintf(stderr, "%s: %s\n", engine->Name().c_str(), error.c_str());
    return 1;
  }
  Print(engine->Name(), *ours);
  std::printf(
      "ratio (ours / openvpn): TCP throughput %.2f, TCP CPU per Gbit %.2f, client-limited UDP "
      "%.2f, connect time %.2f\n",
      ours->received_bits_per_second / baseline->received_bits_per_second,
      CpuSecondsPerGigabit(*ours) / CpuSecondsPerGigabit(*baseline),
      static_cast<double>(ours->wire_packets) / static_cast<double>(baseline->wire_packets),
      ours->connect_seconds / baseline->connect_seconds);
  return 0;
}

}  // namespace
}  // namespace kivovpn::ovpn::benchmarks

int main(int argc, char** argv) {
  int seconds = 5;
  std::string cipher = "AES-256-GCM";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--cipher") {
      cipher = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--cipher NAME]\n", argv[0]);
      return 2;
    }
  }
  if (seconds < 1 || seconds > 600) {
    std::fprintf(stderr, "--seconds must be 1 to 600\n");
    return 2;
  }
  return kivovpn::ovpn::benchmarks::Run(seconds, cipher);
}
