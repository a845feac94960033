// The password sign-in through the whole stack: the real kivovpn_windows with the driver as its
// module beside the real service in a lab's client namespace, and the local account service on
// that namespace's loopback. Run by hand, as root, while no tunnel test runs:
//   build/default/app/testing/driver/app_sign_in_benchmark [rounds] 2>/dev/null
// Each of `rounds` rounds (default 20) signs in and out again. It prints the median, least and
// most milliseconds from the sign-in's request to signed in, and its stages from the module's
// trace file: the login, the profile, the local identity, the token save, the device list.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/bench_samples.h"
#include "app/testing/driver/testing/connect_world.h"
#include "app/testing/trace_file.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
namespace trace_file = app::testing;

// The module's own events in the sign-in's order; each stage runs from one to the next.
constexpr const char* kMarks[] = {
    "area=api_request event=started code=login",
    "area=api_request event=started code=account",
    "area=account event=begin stage=local_identity",
    "area=account event=completed stage=local_identity",
    "area=devices event=begin",
    "area=devices event=completed",
};
constexpr const char* kStageNames[] = {"login", "profile", "local identity", "token save",
                                       "device list"};

int Run(int rounds) {
  testing::ConnectWorld world;
  fs::path trace;
  world.Build(KIVOVPN_APP_DRIVER, [&](host::testing::ServiceInNamespace& service) {
    trace = trace_file::PrepareTraceFile(service.root());
  });
  if (!world.built() || trace.empty()) {
    std::fprintf(stderr, "no lab here (run as root)\n");
    return 2;
  }
  testing::DriverClient& client = world.client();
  client.Call("controller.initialize");
  bench::Samples samples;
  for (int round = 1; round <= rounds; ++round) {
    const size_t before = trace_file::ReadTraceLines(trace).size();
    if (world.SignIn().empty()) {
      std::fprintf(stderr, "round %d: the sign-in failed\n", round);
      return 1;
    }
    const std::vector<std::string> lines = trace_file::ReadTraceLines(trace);
    std::vector<std::optional<int64_t>> times;
    size_t from = before;
    for (const char* mark : kMarks) {
      std::optional<int64_t> time;
      for (size_t i = from; i < lines.size() && !time; ++i) {
        if (lines[i].find(mark) != std::string::npos) {
          time = bench::TraceLineTimeUs(lines[i]);
          from = i;
        }
      }
      times.push_back(time);
    }
    if (times.front() && times.back()) {
      samples.Add("request to signed in", *times.back() - *times.front());
    }
    for (size_t i = 0; i + 1 < times.size(); ++i) {
      if (times[i] && times[i + 1]) {
        samples.Add(std::string("  ") + kStageNames[i], *times[i + 1] - *times[i]);
      }
    }
    client.Call("session.signOut");
  }
  samples.Print(std::to_string(rounds) + " password sign-ins", rounds);
  return 0;
}

}  // namespace
}  // namespace kivovpn::app::driver

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  return kivovpn::app::driver::Run(rounds);
}
