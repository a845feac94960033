// The complete diagnostic through the whole stack with the tunnel up: the real kivovpn_windows
// with the driver as its module beside the real service in a lab's client namespace, signed in,
// kill switch on, connected over WireGuard, the local account service taking the reports. Run by
// hand, as root, while no tunnel test runs:
//   build/default/app/testing/driver/app_complete_diagnostic_benchmark [rounds] 2>/dev/null
// Each of `rounds` rounds (default 10) presses the page's "Diagnostic" button once and waits for
// the run's end. It prints the median, least and most milliseconds from the press to the receipt
// (measured in the program) and of the UI thread's longest stall during each run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/testing/bench_samples.h"
#include "app/testing/driver/testing/connect_world.h"

namespace kivovpn::app::driver {
namespace {

constexpr char kSentNotice[] = "Diagnostic complet transmis à l’assistance.";

int Run(int rounds) {
  testing::ConnectWorld world;
  world.Build(KIVOVPN_APP_DRIVER);
  if (!world.built()) {
    std::fprintf(stderr, "no lab here (run as root)\n");
    return 2;
  }
  if (const std::string failed = world.ConnectWithKillSwitch(); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  testing::DriverClient& client = world.client();
  bench::Samples samples;
  for (int round = 1; round <= rounds; ++round) {
    const Json state = client.Call("diagnostics.runComplete");
    if (state.value("notice", Json()) != kSentNotice) {
      std::fprintf(stderr, "round %d: not delivered: %s\n", round, state.dump().c_str());
      return 1;
    }
    samples.Add("button to receipt", state.value("durationUs", int64_t{0}));
    samples.Add("longest UI thread stall", state.value("longestStallUs", int64_t{0}));
  }
  samples.Print(std::to_string(rounds) + " complete diagnostics, tunnel up", rounds);
  return 0;
}

}  // namespace
}  // namespace kivovpn::app::driver

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  return kivovpn::app::driver::Run(rounds);
}
