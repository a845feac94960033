// The controller's start-up against the idle real service: the real kivovpn_windows with the
// driver as its module, installed beside the real, signed kivovpn-service in a lab's client
// namespace, started afresh for every round. Run by hand, as root, while no tunnel test runs:
//   build/default/app/testing/driver/app_startup_benchmark [rounds] 2>/dev/null
// It prints, over `rounds` rounds (default 20), the median, least and most milliseconds of
// `initialize` from its "begin" to its "initialized" trace, and the same for every stage the
// start-up traced with a duration (the store reads, the runtime observation and its reads), as
// the module's own trace file records them. Everything it made goes when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/driver/testing/driver_client.h"
#include "app/testing/trace_file.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_lab.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
using testing::DriverClient;
namespace trace_file = app::testing;

constexpr char kInitialized[] = "area=startup event=completed code=initialized stage=initialize";

// "<area>/<stage>" of every stage traced with its duration among `lines`: a phase's "completed",
// and a native read's own line (its event is its stage).
std::map<std::string, int64_t> TimedStages(const std::vector<std::string>& lines) {
  static const std::regex kTimed(
      " area=([a-z_]+) event=([a-z_]+)(?: code=[a-z_]+)? stage=([a-z_]+) duration_ms=([0-9]+)");
  std::map<std::string, int64_t> stages;
  std::smatch match;
  for (const std::string& line : lines) {
    if (std::regex_search(line, match, kTimed) &&
        (match[2] == "completed" || match[2] == match[3])) {
      stages[match[1].str() + "/" + match[3].str()] = std::stoll(match[4].str());
    }
  }
  return stages;
}

// One round: a fresh client, its module's start, then the controller's; the stages' durations of
// the controller's start-up.
std::optional<std::map<std::string, int64_t>> Round(
    const host::testing::ServiceInNamespace& service, const fs::path& trace) {
  const size_t before = trace_file::ReadTraceLines(trace).size();
  std::unique_ptr<DriverClient> client;
  if (!testing::StartDriverClient(service, 0, client)) return std::nullopt;
  // The module's own start is traced as initialized too: the controller's is the second.
  std::vector<std::string> lines;
  const auto read_until = [&](int initialized) {
    for (int poll = 0; poll < 500; ++poll) {
      lines = trace_file::ReadTraceLines(trace);
      lines.erase(lines.begin(),
                  lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
      if (trace_file::CountLinesWith(lines, kInitialized) >= initialized) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  if (!read_until(1)) return std::nullopt;
  const size_t module_lines = lines.size();
  std::string failure;
  if (!client->peer->Call("controller.initialize", Json::object(), failure)) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return std::nullopt;
  }
  if (!read_until(2)) return std::nullopt;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(module_lines));
  return TimedStages(lines);
}

int Run(int rounds) {
  std::unique_ptr<platform::NetworkLab> lab;
  std::unique_ptr<host::testing::ServiceInNamespace> service;
  host::testing::InstallServiceInLab(lab, service);
  if (!service || !testing::InstallDriver(*service, KIVOVPN_APP_DRIVER)) {
    std::fprintf(stderr, "no service in a lab here (run as root)\n");
    return 2;
  }
  const fs::path trace = trace_file::PrepareTraceFile(service->root());
  std::map<std::string, std::vector<int64_t>> durations;
  for (int round = 0; round < rounds; ++round) {
    const std::optional<std::map<std::string, int64_t>> stages = Round(*service, trace);
    if (!stages) {
      std::fprintf(stderr, "round %d failed\n", round + 1);
      return 1;
    }
    for (const auto& [stage, ms] : *stages) durations[stage].push_back(ms);
  }
  std::printf("%d starts against the idle service, milliseconds: median (least .. most)\n", rounds);
  for (auto& [stage, values] : durations) {
    std::sort(values.begin(), values.end());
    std::printf("  %-48s %5lld (%lld .. %lld)%s\n", stage.c_str(),
                static_cast<long long>(values[values.size() / 2]),
                static_cast<long long>(values.front()), static_cast<long long>(values.back()),
                values.size() == static_cast<size_t>(rounds) ? "" : "  (not every round)");
  }
  return 0;
}

}  // namespace
}  // namespace kivovpn::app::driver

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  return kivovpn::app::driver::Run(rounds);
}
