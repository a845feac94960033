// GET /v1/locations from the local account service over TLS on 127.0.0.1, a fresh connection per
// request: the request core on the event loop through the built-in service's connection (one
// request at a time, and eight in flight; the resolver's answer is kept 30 s) beside
// the curl program on the same service (one run per request timed by its own time_total, and one
// run of many requests eight at a time). Run by hand; the counters are the figures:
// median_ms per request and requests_per_s.
#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/account/api_client.h"
#include "app/bridges/wireguard_bridge.h"
#include "app/runtime/qt_timer_service.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "tools/account-service/account_service.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app {
namespace {

using Clocked = std::chrono::steady_clock;

constexpr char kPath[] = "/v1/locations";

struct Setup {
  Setup() {
    folder = std::filesystem::temp_directory_path() /
             ("kivovpn-client-bench-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 12; ++i) {
      service.State().AddLocation({"loc-" + std::to_string(i), "City " + std::to_string(i), "FR",
                                   "France - City " + std::to_string(i)});
    }
    service.Start();
    std::ofstream(folder / "roots.pem") << service.AuthorityPem();
    port = std::to_string(service.Port());
  }
  ~Setup() {
    service.Stop();
    std::filesystem::remove_all(folder);
  }

  account_service::SyntheticProvisioner provisioner;
  account_service::AccountService service{provisioner, account_service::AccountServiceOptions{}};
  std::filesystem::path folder;
  std::string port;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Slowest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double MillisecondsSince(Clocked::time_point start) {
  return std::chrono::duration<double, std::milli>(Clocked::now() - start).count();
}

// Runs `requests` GETs through one client, `in_flight` at a time; the latency of each.
std::vector<double> RunOurs(ApiClient& client, int requests, int in_flight, bool& failed) {
  std::vector<double> latencies;
  QEventLoop wait;
  int started = 0;
  int running = 0;
  std::function<void()> start_one;
  const auto one = [&](Clocked::time_point begin) -> QCoro::Task<> {
    try {
      auto response = co_await client.Request("GET", kPath);
      benchmark::DoNotOptimize(co_await client.ReadResponseBody(*response));
      latencies.push_back(MillisecondsSince(begin));
    } catch (...) {
      failed = true;
    }
    --running;
    if (started < requests) {
      start_one();
    } else if (running == 0) {
      wait.quit();
    }
  };
  start_one = [&] {
    ++started;
    ++running;
    one(Clocked::now());
  };
  while (started < std::min(in_flight, requests)) start_one();
  if (running > 0) wait.exec();
  return latencies;
}

void BM_OurClient(benchmark::State& state) {
  testing::RequireCoreApplication();
  Setup setup;
  QtTimerService timers;
  engine::MessengerPair pair;
  ChannelClient channels(pair.app());
  // The product's path: the built-in origin, its address from the privileged side's resolver.
  testing::ScriptedChannelEnd resolver(pair, kWireGuardChannel);
  resolver.Script("resolveApiAddresses",
                  testing::ScriptedAnswer::Value(codec::TypedValueList{"127.0.0.1"}));
  const std::string origin = "https://api.kivo.test:" + setup.port;
  ApiClient client(ApiClientSettings{.base_uri = origin,
                                     .builtin_origin = origin,
                                     .ca_bundle = setup.folder / "roots.pem"},
                   channels, timers, Clock::System());
  const int in_flight = static_cast<int>(state.range(0));
  constexpr int kRequests = 200;
  std::vector<double> latencies;
  double seconds = 0;
  int done = 0;
  for (auto _ : state) {
    bool failed = false;
    const Clocked::time_point begin = Clocked::now();
    std::vector<double> run = RunOurs(client, kRequests, in_flight, failed);
    seconds += MillisecondsSince(begin) / 1000;
    if (failed) state.SkipWithError("a request failed");
    done += static_cast<int>(run.size());
    latencies.insert(latencies.end(), run.begin(), run.end());
  }
  state.counters["median_ms"] = Median(latencies);
  state.counters["max_ms"] = Slowest(latencies);
  state.counters["requests_per_s"] = seconds > 0 ? done / seconds : 0;
}
BENCHMARK(BM_OurClient)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

QStringList CurlArguments(const Setup& setup) {
  const QString port = QString::fromStdString(setup.port);
  return {"--silent",
          "--show-error",
          "--fail",
          "--http1.1",
          "--cacert",
          QString::fromStdString((setup.folder / "roots.pem").string()),
          "--connect-to",
          "api.kivo.test:" + port + ":127.0.0.1:" + port,
          "--output",
          "/dev/null"};
}

QString CurlUrl(const Setup& setup) {
  return QString::fromStdString("https://api.kivo.test:" + setup.port + kPath);
}

// One curl run per request, timed by curl itself (its time_total leaves out the process start).
void BM_CurlProgramOneRunPerRequest(benchmark::State& state) {
  testing::RequireCoreApplication();
  Setup setup;
  constexpr int kRequests = 100;
  std::vector<double> latencies;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      QProcess curl;
      curl.start("curl", CurlArguments(setup) << "--write-out" << "%{time_total}" << CurlUrl(setup));
      if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
        state.SkipWithError("curl failed");
        return;
      }
      latencies.push_back(curl.readAllStandardOutput().toDouble() * 1000);
    }
  }
  state.counters["median_ms"] = Median(latencies);
}
BENCHMARK(BM_CurlProgramOneRunPerRequest)->UseRealTime()->Unit(benchmark::kMillisecond);

// One curl run of many requests, eight in flight, each on its own connection.
void BM_CurlProgramEightInFlight(benchmark::State& state) {
  testing::RequireCoreApplication();
  Setup setup;
  constexpr int kRequests = 200;
  double seconds = 0;
  int done = 0;
  for (auto _ : state) {
    QStringList arguments = CurlArguments(setup);
    arguments.removeLast();  // one output per URL below
    arguments.removeLast();
    arguments << "--parallel"
              << "--parallel-max"
              << "8"
              << "--no-keepalive"
              << "--header"
              << "Connection: close";
    for (int i = 0; i < kRequests; ++i) arguments << "--output" << "/dev/null" << CurlUrl(setup);
    QProcess curl;
    const Clocked::time_point begin = Clocked::now();
    curl.start("curl", arguments);
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    seconds += MillisecondsSince(begin) / 1000;
    done += kRequests;
  }
  state.counters["requests_per_s"] = seconds > 0 ? done / seconds : 0;
}
BENCHMARK(BM_CurlProgramEightInFlight)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivovpn::app
