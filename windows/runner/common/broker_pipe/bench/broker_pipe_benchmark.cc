// One broker request over a real pipe: the client opens the pipe, writes a framed request of about
// 300 bytes, reads the framed reply, acknowledges it and sees the server disconnect.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"

namespace {

using namespace kivovpn::platform;
namespace bp = kivovpn::broker_pipe;

constexpr std::string_view kName = R"(\\.\pipe\KivoVPN-Service-v2-bench)";
constexpr size_t kRequestSize = 300;
constexpr size_t kReplySize = 300;

// The server's side of the serving loop: one request, one reply, the acknowledgement, disconnect.
void Serve(PipeServer& server, const ManualResetEvent& stop, std::atomic<uint64_t>& acknowledged) {
  const bp::PipeTiming timing{SystemClock()};
  const std::vector<uint8_t> reply(kReplySize, 0x42);
  kivovpn::platform::SecretBytes request;
  // Serves one client at a time and ends at the first connect that does not succeed, which is how
  // the stop event gets the thread out.
  while (bp::ConnectPipeClient(server, stop.Handle(), {}) == kErrorSuccess) {
    if (bp::ReadBrokerFrame(server, stop.Handle(), request, 0, timing) == kErrorSuccess &&
        bp::WriteBrokerFrame(server, stop.Handle(), reply, 0, timing) == kErrorSuccess &&
        bp::ReadBrokerAcknowledgement(server, stop.Handle(), timing)) {
      // Reached only when all three steps succeeded; a failed exchange is not counted.
      ++acknowledged;
    }
    // Runs after failed exchanges too, so that the pipe instance is free for the next client.
    server.Disconnect();
  }
}

// The server runs on its own thread for the whole benchmark, while each iteration opens a new
// client, so the measured time includes opening and closing the pipe.
void BM_BrokerRequestRoundTrip(benchmark::State& state) {
  const TempRoot root;
  uint32_t error = kErrorGenFailure;
  auto server =
      PipeServer::Create(root.paths(), kName, PipeSecurity::AnyLocalUser(), SystemClock(), error);
  auto stop = ManualResetEvent::Create();
  if (!server || !stop) {
    state.SkipWithError("no pipe server");
    return;
  }
  std::atomic<uint64_t> acknowledged = 0;
  // The thread holds references to the server, the event and the counter, so it has to be joined
  // before they go out of scope.
  std::thread serving([&] { Serve(*server, *stop, acknowledged); });

  const bp::PipeTiming timing{SystemClock()};
  const std::vector<uint8_t> request(kRequestSize, 0x17);
  kivovpn::platform::SecretBytes reply;
  std::array<uint8_t, 1> end{};
  for (auto _ : state) {
    auto client = PipeClient::Open(root.paths(), kName, 0, SystemClock(), error);
    // The conditions run from left to right in protocol order, and the first failure skips the
    // rest. The final read expects a broken pipe, meaning the server has disconnected.
    if (!client || bp::WriteBrokerFrame(*client, {}, request, 0, timing) != kErrorSuccess ||
        bp::ReadBrokerFrame(*client, {}, reply, 0, timing) != kErrorSuccess ||
        bp::WriteBrokerAcknowledgement(*client, {}, 0, timing) != kErrorSuccess ||
        client->Read(end, {}, 0) != kErrorBrokenPipe) {
      state.SkipWithError("round trip failed");
      // Leaves the loop without returning, so the server thread is still stopped and joined below.
      break;
    }
  }
  // Set before the join, or the server would go on waiting for another client.
  stop->Set();
  serving.join();
  state.counters["acknowledged"] = static_cast<double>(acknowledged.load());
}
// Wall-clock time, because part of each round trip is spent on the server's thread, which this
// thread's CPU time would leave out.
BENCHMARK(BM_BrokerRequestRoundTrip)->UseRealTime();

}  // namespace
