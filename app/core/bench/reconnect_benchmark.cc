// The automatic reconnect through the whole stack: the real kivovpn_windows with the driver as its
// module beside the real service in a lab, connected over WireGuard with the kill switch to the
// lab's peer, pinging it through the tunnel all along (an echo every 25 ms at most).
// Run by hand, as root, while no tunnel test runs:
//   build/default/app/testing/driver/app_reconnect_benchmark [rounds] 2>/dev/null
// Each of `rounds` rounds (default 10) loses the tunnel by ending the tunnel service's process (at
// once visible to the health check, where a vanished peer takes the service four minutes) with the
// peer's link down, so that the first attempt fails; the link comes back before the next attempt,
// which connects. It prints the median, least and most milliseconds of our own overhead, the
// specified delays subtracted:
//   - from the succeeding attempt's timer to the first echo through the rebuilt tunnel;
//   - from that echo to the connected status (negative: the status came first);
//   - from the service's first "not connected" (as the health check received it) to blocked,
//     beyond the 4 s to the next probe tick, and from its second to blocked;
// and, for scale, the whole times they come from and the service's own share of the succeeding
// attempt. Everything it made goes when it ends.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/bench_samples.h"
#include "app/testing/driver/testing/connect_world.h"
#include "app/testing/driver/testing/lab_loss.h"
#include "app/testing/trace_file.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
namespace trace_file = app::testing;
using bench::TraceLineTimeUs;
using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kEchoTry{25};
constexpr std::chrono::seconds kBlockedBound{15};
// 3 s, then the service waits up to 20 s for the peer's handshake.
constexpr std::chrono::seconds kFailedAttemptBound{45};
// 6 s, then a handshake the peer answers.
constexpr std::chrono::seconds kReconnectBound{30};
constexpr int64_t kProbePeriodUs = 4'000'000;

int64_t Us(System::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

int64_t Us(Steady::duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// The trace's lines from `from` on that hold `mark`.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, size_t from,
                                   const std::string& mark) {
  std::vector<std::string> found;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(mark) != std::string::npos) found.push_back(lines[i]);
  }
  return found;
}

std::optional<int64_t> DurationMs(const std::string& line) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex(" duration_ms=([0-9]+)"))) return std::nullopt;
  return std::stoll(match[1].str());
}

class Rounds {
 public:
  Rounds(testing::ConnectWorld& world, fs::path trace, const testing::TunnelPinger& pinger)
      : world_(world), trace_(std::move(trace)), pinger_(pinger), link_(world.lab()) {}

  bool Run(int round) {
    DriverPeer& peer = *world_.client().peer;
    const size_t events_before = peer.events().size();
    const size_t trace_before = trace_file::ReadTraceLines(trace_).size();
    // The program's changes arrive on the steady clock, its trace on the system's.
    const System::duration steady_to_system =
        System::now().time_since_epoch() - Steady::now().time_since_epoch();
    const auto system_of = [&](Steady::time_point time) {
      return System::time_point(
          std::chrono::duration_cast<System::duration>(time.time_since_epoch() + steady_to_system));
    };

    if (!link_.Down() || !testing::EndTunnelServiceProcess(world_.service())) {
      return Fail(round, "cannot lose the tunnel", events_before);
    }
    const Steady::time_point ended = Steady::now();
    const std::optional<size_t> blocked = peer.WaitForEvent(
        [](const Json& event) { return IsChange(event, "blocked"); }, kBlockedBound, events_before);
    if (!blocked) return Fail(round, "never blocked", events_before);
    const std::optional<size_t> failed = peer.WaitForEvent(
        [](const Json& event) {
          return testing::IsTrace(event, "reconnect", "attempt_finished") &&
                 event.value("code", Json()) == "blocked";
        },
        kFailedAttemptBound, *blocked);
    if (!failed) return Fail(round, "the first attempt did not fail", events_before);
    if (!link_.Up()) return Fail(round, "the link did not come back", events_before);
    const std::optional<size_t> connected = peer.WaitForEvent(
        [](const Json& event) { return IsChange(event, "connected"); }, kReconnectBound, *failed);
    if (!connected) return Fail(round, "never connected again", events_before);
    const std::optional<size_t> finished = peer.WaitForEvent(
        [](const Json& event) {
          return testing::IsTrace(event, "reconnect", "attempt_finished") &&
                 event.value("code", Json()) == "connected";
        },
        10s, *connected);
    if (!finished) return Fail(round, "the attempt never ended", events_before);

    // Its trace is written as it goes; the attempt's end is in it by now, or soon.
    std::vector<std::string> lines;
    for (int poll = 0; poll < 200; ++poll) {
      lines = trace_file::ReadTraceLines(trace_);
      if (!LinesWith(lines, trace_before, "event=attempt_finished code=connected").empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    const std::vector<std::string> missed = LinesWith(lines, trace_before, "event=tunnel_missed");
    const std::vector<std::string> scheduled =
        LinesWith(lines, trace_before, "area=reconnect event=scheduled");
    if (missed.empty() || scheduled.size() < 2) return Fail(round, "trace lines", events_before);
    const std::optional<int64_t> missed_us = TraceLineTimeUs(missed.front());
    // The succeeding attempt's timer: the last one armed before it, due its delay later.
    const std::optional<int64_t> armed_us = TraceLineTimeUs(scheduled.back());
    const std::optional<int64_t> delay_ms = DurationMs(scheduled.back());
    if (!missed_us || !armed_us || !delay_ms) return Fail(round, "trace times", events_before);
    const int64_t due_us = *armed_us + *delay_ms * 1000;
    // The echoes run on; the first one after the timer may still be on its way.
    const System::time_point due(std::chrono::microseconds{due_us});
    std::optional<testing::TunnelPinger::Echo> echo = pinger_.FirstAnsweredAfter(due);
    for (int poll = 0; poll < 500 && !echo; ++poll) {
      std::this_thread::sleep_for(10ms);
      echo = pinger_.FirstAnsweredAfter(due);
    }
    if (!echo) return Fail(round, "no echo through the rebuilt tunnel", events_before);
    const std::vector<std::string> lost = LinesWith(lines, trace_before, "event=tunnel_lost");
    const std::optional<int64_t> lost_us =
        lost.empty() ? std::nullopt : TraceLineTimeUs(lost.front());

    const int64_t blocked_us = Us(system_of(peer.event_time(*blocked)));
    const int64_t connected_us = Us(system_of(peer.event_time(*connected)));
    samples_.Add("attempt's timer to the first echo", Us(echo->system) - due_us);
    samples_.Add("first echo to the connected status", connected_us - Us(echo->system));
    samples_.Add("not connected to blocked, beyond 4 s", blocked_us - *missed_us - kProbePeriodUs);
    if (lost_us) samples_.Add("second not connected to blocked", blocked_us - *lost_us);
    samples_.Add("  process ended to blocked", Us(peer.event_time(*blocked) - ended));
    samples_.Add("  not connected to blocked", blocked_us - *missed_us);
    samples_.Add("  process ended to connected", Us(peer.event_time(*connected) - ended));
    // The service's own share of the succeeding attempt, from its native log.
    const std::vector<std::string> attempts =
        world_.service().NativeLogLines("event=connection_attempt_snapshot");
    if (!attempts.empty()) {
      for (const char* field : {"elapsed_ms", "service_start_ms", "handshake_wait_ms"}) {
        std::smatch match;
        if (std::regex_search(attempts.back(), match,
                              std::regex(std::string(" ") + field + "=([0-9]+)"))) {
          samples_.Add(std::string("  service ") + field, std::stoll(match[1].str()) * 1000);
        }
      }
    }

    // Settled before the next loss: the health check runs on a connected tunnel again.
    peer.RunFor(1s);
    return true;
  }

  void Print(int rounds) {
    samples_.Print(std::to_string(rounds) +
                       " WireGuard losses (tunnel service's process ended, the peer's link down "
                       "for the first attempt) reconnected with the kill switch on",
                   rounds);
  }

 private:
  static bool IsChange(const Json& event, const char* status) {
    return event.value("event", "") == "changed" && event.value("status", "") == status;
  }

  bool Fail(int round, const char* what, size_t events_from) {
    std::fprintf(stderr, "round %d: %s\n", round, what);
    const std::vector<Json>& events = world_.client().peer->events();
    for (size_t i = events_from; i < events.size(); ++i) {
      std::fprintf(stderr, "  %s\n", events[i].dump().c_str());
    }
    return false;
  }

  testing::ConnectWorld& world_;
  fs::path trace_;
  const testing::TunnelPinger& pinger_;
  testing::PeerLink link_;
  bench::Samples samples_;
};

int Run(int rounds) {
  testing::ConnectWorld world;
  fs::path trace;
  world.Build(KIVOVPN_APP_DRIVER, [&](host::testing::ServiceInNamespace& service) {
    trace = trace_file::PrepareTraceFile(service.root());
  });
  if (!world.built() || trace.empty()) {
    std::fprintf(stderr, "no connect road in a lab here (run as root)\n");
    return 2;
  }
  if (const std::string failed = world.ConnectWithKillSwitch(); !failed.empty()) {
    std::fprintf(stderr, "the first connect: %s\n", failed.c_str());
    return 1;
  }
  const testing::TunnelPinger pinger(world.lab(), kEchoTry);
  Rounds measured(world, trace, pinger);
  for (int round = 1; round <= rounds; ++round) {
    if (!measured.Run(round)) return 1;
  }
  measured.Print(rounds);
  return 0;
}

}  // namespace
}  // namespace kivovpn::app::driver

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  return kivovpn::app::driver::Run(rounds);
}
