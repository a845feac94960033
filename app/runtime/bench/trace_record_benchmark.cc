// How long recording a line takes on the caller's thread, the writer running beside it. Run by
// hand: the median per Record is the figure that counts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/runtime/clock.h"
#include "app/runtime/trace_log.h"

namespace kivovpn::app {
namespace {

void BM_RecordToRingAndFile(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("kivovpn-trace-bench-" + std::to_string(std::random_device()()));
  {
    TraceLog log(Clock::System(), folder / "diagnostic.log");
    const auto stop = log.Observe([](std::string_view, std::string_view, auto) {});
    int64_t request = 0;
    for (auto _ : state) {
      log.Record("api_transport", "tls_completed",
                 {.stage = "tls_handshake",
                  .duration_ms = 132,
                  .request_id = ++request % 1000 + 1,
                  .attempt = 1,
                  .family = "ipv4"});
    }
    log.Flush();
    stop();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordToRingAndFile)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kivovpn::app
