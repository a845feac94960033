// Tunnel throughput and connect time against Debian's openvpn 2.6 server in the network lab:
// iperf3 from the client namespace to the server's tunnel address, through Debian's openvpn client
// (the baseline) and through our engine, with the ratio of the two. Run by hand as root:
//   ovpn_throughput_benchmark [--seconds N] [--cipher NAME]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/ovpn/benchmarks/engine_tunnel_client.h"
#include "windows/runner/ovpn/benchmarks/tunnel_client.h"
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
  uint32_t WorkerTask() const override { return client_ ? client_->Pid() : 0; }

 private:
  std::unique_ptr<testing::ReferenceOpenVpnClient> client_;
};

struct Measurement {
  double connect_seconds = 0;
  double sent_bits_per_second = 0;
  double received_bits_per_second = 0;
  double cpu_seconds = 0;  // the client's processor time while iperf3 ran
  int seconds = 0;
};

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
  const std::optional<double> cpu_before = platform::TaskCpuSeconds(client.WorkerTask());
  std::string report;
  const uint32_t ran = platform::RunLabCommand(
      {"ip", "netns", "exec", lab.client(), "iperf3", "--client", server.server_tunnel_address(),
       "--time", std::to_string(seconds), "--json"},
      &report);
  const std::optional<double> cpu_after = platform::TaskCpuSeconds(client.WorkerTask());
  if (cpu_before && cpu_after) result.cpu_seconds = *cpu_after - *cpu_before;
  client.Disconnect();
  const auto sent = SummaryRate(report, "sum_sent");
  const auto received = SummaryRate(report, "sum_received");
  if (ran != platform::kErrorSuccess || !sent || !received) {
    error = "iperf3 failed:\n" + report;
    return std::nullopt;
  }
  result.sent_bits_per_second = *sent;
  result.received_bits_per_second = *received;
  return result;
}

// Processor seconds the client spent per gigabit it carried: what the tunnel costs, whatever
// limits the rate (the lab's single-threaded server usually does).
double CpuSecondsPerGigabit(const Measurement& m) {
  const double gigabits = m.received_bits_per_second * m.seconds / 1e9;
  return gigabits > 0 ? m.cpu_seconds / gigabits : 0;
}

void Print(const std::string& name, const Measurement& m) {
  std::printf(
      "%-22s connect %6.3f s   throughput %8.1f Mbit/s (sent %8.1f Mbit/s)   client CPU %5.1f%% "
      "of a core, %.3f s per Gbit\n",
      name.c_str(), m.connect_seconds, m.received_bits_per_second / 1e6,
      m.sent_bits_per_second / 1e6, 100.0 * m.cpu_seconds / m.seconds, CpuSecondsPerGigabit(m));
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
  std::printf("ratio (ours / openvpn): throughput %.2f, connect time %.2f, CPU per Gbit %.2f\n",
              ours->received_bits_per_second / baseline->received_bits_per_second,
              ours->connect_seconds / baseline->connect_seconds,
              CpuSecondsPerGigabit(*ours) / CpuSecondsPerGigabit(*baseline));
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
