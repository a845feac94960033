// The OpenVPN connect through the installed service beside Debian's openvpn 2.6 client, in the
// same lab namespaces against the same openvpn 2.6 server. Run by hand, as root, while no tunnel
// test runs on the machine (their load would be in the figures):
//   build/default/windows/runner/service/openvpn/openvpn_connect_benchmark [rounds]
// It prints, over `rounds` rounds (default 20), the time from the stand-in client's
// openvpn.importAndConnect request on a fresh connection to the service's reply (protections,
// routes and DNS included; the prepare before it is not counted) with a row for each of its phases
// as the service marks them, and the time from starting
// Debian's client (redirect-gateway def1, as our profile says) to its "Initialization Sequence
// Completed" (read from its log every 20 ms). Everything it made goes when it ends, also after a
// failed step.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/ovpn/testing/reference_openvpn_client.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/bench/connect_benchmark_support.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/openvpn/testing/lab_import_request.h"

namespace kivovpn::openvpn {
namespace {

using Clock = std::chrono::steady_clock;
using host::bench::AllSucceeded;
using host::bench::Failed;
using platform::kErrorSuccess;
using platform::NetworkLab;

constexpr int kDefaultRounds = 20;
constexpr auto kPingBound = std::chrono::seconds(10);
constexpr auto kReferenceBound = std::chrono::seconds(20);

uint32_t PingServer(const NetworkLab& lab, const ovpn::testing::OpenVpnTestServer& server) {
  return platform::ResultInNamespaceThread(lab.client(), [&] {
    return platform::LabPing(server.server_tunnel_address(), kPingBound);
  });
}

struct Figures {
  std::vector<double> service_connect;    // seconds
  std::vector<std::pair<std::string, std::vector<double>>> service_phases;  // seconds
  std::vector<double> reference_connect;  // seconds
};

// The service's connects, each followed by a disconnect; the last tunnel must carry a ping.
bool MeasureService(const NetworkLab& lab, const host::testing::ServiceInNamespace& service,
                    const ovpn::testing::OpenVpnTestServer& server,
                    const ovpn::testing::IssuedCertificate& certificate, int rounds,
                    Figures& figures) {
  const std::vector<host::testing::RelayedCall> connect =
      testing::LabConnectCalls(server, certificate);
  const std::vector<host::testing::RelayedCall> disconnect = {{"openvpn.disconnect", {}}};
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
    if (round + 1 == rounds && PingServer(lab, server) != kErrorSuccess) {
      return Failed("no ping through the service's tunnel");
    }
    if (!AllSucceeded(service.Relay(disconnect), 1, "disconnect")) return false;
  }
  return true;
}

// Debian's client from a fresh start each round, in the same namespace once the service's
// protections are gone.
bool MeasureReference(const NetworkLab& lab, const ovpn::testing::OpenVpnTestServer& server,
                      int rounds, Figures& figures) {
  ovpn::testing::TestProfileOptions options;
  options.data_ciphers = server.options().data_ciphers;
  options.extra_lines = {"redirect-gateway def1",
                         "dhcp-option DNS " + server.server_tunnel_address()};
  const ovpn::testing::SecretText profile = server.ClientProfile(options);
  for (int round = 0; round < rounds; ++round) {
    std::string error;
    const auto start = Clock::now();
    const auto client = ovpn::testing::ReferenceOpenVpnClient::Start(lab.client(), profile, error);
    if (!client || !client->WaitConnected(kReferenceBound, error)) {
      return Failed("openvpn client: " + error);
    }
    figures.reference_connect.push_back(
        std::chrono::duration<double>(Clock::now() - start).count());
    if (round + 1 == rounds && PingServer(lab, server) != kErrorSuccess) {
      return Failed("no ping through the openvpn client's tunnel");
    }
  }
  return true;
}

int Benchmark(int rounds) {
  std::string reason;
  const std::unique_ptr<NetworkLab> lab = NetworkLab::Create({}, reason);
  if (!lab) return std::printf("no lab (run as root): %s\n", reason.c_str()), 2;
  // Declared after the lab: server and service go while their namespaces still exist.
  const auto server =
      ovpn::testing::OpenVpnTestServer::Start(*lab, testing::LabServerOptions(), reason);
  if (!server) return std::printf("server: %s\n", reason.c_str()), 2;
  host::testing::ServiceInNamespace service(lab->client());
  if (const ::testing::AssertionResult installed = service.Install(); !installed) {
    return std::printf("install failed: %s\n", installed.message()), 2;
  }
  if (const ::testing::AssertionResult account = testing::SetLabAccount(service); !account) {
    return std::printf("%s\n", account.message()), 2;
  }
  const std::optional<testing::ServiceCertificate> certificate =
      testing::CertificateFromService(service, *server, "openvpn.getOrCreateCsr", reason);
  if (!certificate) return std::printf("certificate: %s\n", reason.c_str()), 2;

  Figures figures;
  const bool complete =
      MeasureService(*lab, service, *server, certificate->issued, rounds, figures) &&
      MeasureReference(*lab, *server, rounds, figures);
  std::printf("\nnproc %u, %d rounds\n", std::thread::hardware_concurrency(), rounds);
  host::bench::PrintTimesHeader("time (s)");
  host::bench::PrintTimes("service: importAndConnect to reply", figures.service_connect);
  host::bench::PrintPhases(figures.service_phases);
  host::bench::PrintTimes("openvpn 2.6: start to completed", figures.reference_connect);
  return complete ? 0 : 2;
}

}  // namespace
}  // namespace kivovpn::openvpn

int main(int argc, char** argv) {
  const int code = kivovpn::openvpn::Benchmark(kivovpn::host::bench::RoundsFromCommandLine(
      argc, argv, kivovpn::openvpn::kDefaultRounds));
  std::fflush(stdout);
  return code;
}
