// Quitting while the program waits on three answers: a password sign-in whose reply the account
// service holds before its headers, and a health probe and an automatic reconnect queued behind a
// service call that waits for a handshake the peer, its link down, never answers. The real
// kivovpn_windows with the driver running the application's own start quits through its window's
// quit, ends with 0 and nothing the sanitizers report (leaks included), and the answers that come
// late resume nothing: its trace stops at the quit.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/core/tests/scenarios/scenario.h"
#include "app/testing/driver/testing/lab_loss.h"
#include "app/testing/trace_file.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::scenarios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A folder of this test's own for the program's sanitizer reports; removed with this.
class ReportFolder {
 public:
  ReportFolder() {
    std::string pattern = (fs::temp_directory_path() / "kivovpn-quit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ReportFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ReportFolder(const ReportFolder&) = delete;
  ReportFolder& operator=(const ReportFolder&) = delete;

  const fs::path& path() const { return path_; }
  // Every report of a fault, whole (a file that only counts the suppressions used is none).
  std::string Reports() const {
    std::string all;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(path_, error)) {
      std::ifstream file(entry.path());
      const std::string text(std::istreambuf_iterator<char>(file), {});
      if (text.find("ERROR:") == std::string::npos &&
          text.find("runtime error:") == std::string::npos) {
        continue;
      }
      all += entry.path().filename().string() + ":\n" + text + "\n";
    }
    return all;
  }

 private:
  fs::path path_;
};

// The test's own sanitizer options (the suppressions it runs with) and `more`, for the program.
std::string OptionsWith(const char* variable, const std::string& more) {
  const char* value = std::getenv(variable);
  return std::string(variable) + "=" + (value != nullptr && *value != '\0' ? value : "") +
         (value != nullptr && *value != '\0' ? ":" : "") + more;
}

// The client's link loses its carrier for a second: the desktop client reports the network back.
void FlapUplink(Scenario& scenario) {
  const platform::NetworkLab& lab = scenario.world().lab();
  const std::string link = lab.internet_client_link();
  wireguard::testing::InNamespace(lab.internet(), {"ip", "link", "set", "dev", link, "down"});
  scenario.client().peer->RunFor(1s);
  wireguard::testing::InNamespace(lab.internet(), {"ip", "link", "set", "dev", link, "up"});
}

// The areas of the trace lines from `from` on, as "area event" (the trace's own fields).
Strings TraceEvents(const std::vector<std::string>& lines, size_t from) {
  Strings events;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t area = line.find("area=");
    const size_t event = line.find("event=");
    if (area == std::string::npos || event == std::string::npos) continue;
    const auto field = [&](size_t at) {
      const size_t start = line.find('=', at) + 1;
      return line.substr(start, line.find(' ', start) - start);
    };
    events.push_back(field(area) + " " + field(event));
  }
  return events;
}

// Whether the network reports relayed from `from` on were each received and then ignored, at
// least one.
bool ConnectivityReportsIgnored(const std::vector<Json>& events, size_t from) {
  int received = 0;
  int ignored = 0;
  for (size_t i = from; i < events.size(); ++i) {
    if (driver::testing::IsTrace(events[i], "reconnect", "received")) ++received;
    if (driver::testing::IsTrace(events[i], "reconnect", "ignored")) ++ignored;
  }
  return received > 0 && ignored == received;
}

// Whether `lines` hold every trace event the driver relayed, each as often as it was relayed.
bool HoldsRelayed(const std::vector<std::string>& lines, const std::vector<Json>& events) {
  std::map<std::string, int> missing;
  for (const Json& event : events) {
    if (event.value("event", "") != "trace") continue;
    ++missing[event.value("area", "") + " " + event.value("name", "")];
  }
  for (const std::string& written : TraceEvents(lines, 0)) --missing[written];
  return std::all_of(missing.begin(), missing.end(),
                     [](const auto& entry) { return entry.second <= 0; });
}

// The trace's lines once they hold what the driver relayed so far, or as they are after 10 s.
std::vector<std::string> TraceHoldingRelayed(driver::DriverPeer& peer, const fs::path& trace) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> lines = app::testing::ReadTraceLines(trace);
  while (!HoldsRelayed(lines, peer.events()) && std::chrono::steady_clock::now() < until) {
    peer.RunFor(50ms);
    lines = app::testing::ReadTraceLines(trace);
  }
  return lines;
}

TEST(QuitInFlightTest, QuitWithASignInAReconnectAndAProbeInFlightEndsCleanly) {
  const ReportFolder reports;
  ASSERT_FALSE(reports.path().empty());
  Scenario scenario;
  ConnectWorldOptions options;
  // Leaks are looked for too, with no suppression of the module's own: the tasks still waiting at
  // quit are ended with the runtime. Reports go to files of the folder, whatever the program
  // prints.
  options.client_environment = {
      OptionsWith("ASAN_OPTIONS", "log_path=" + (reports.path() / "sanitizer").string()),
      OptionsWith("LSAN_OPTIONS", "detect_leaks=1")};
  ASSERT_NO_FATAL_FAILURE(scenario.Build(options));
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  // The module writes its trace where this process's user has a home: made before it starts.
  fs::path trace;
  ASSERT_TRUE(scenario.RestartClient(
      [&] { trace = app::testing::PrepareTraceFile(world.service().root()); }));
  ASSERT_FALSE(trace.empty());
  driver::DriverPeer& peer = *scenario.client().peer;
  scenario.Call("controller.initialize");
  scenario.Call("controller.setKillSwitch", {{"on", true}});
  ASSERT_FALSE(world.SignIn().empty());
  scenario.Call("controller.quickConnect");
  ASSERT_EQ(scenario.State().value("status", ""), "connected");
  // Past the 12 s in which the tunnel's own arrival is ignored as a network change.
  peer.RunFor(12500ms);

  // A second sign-in, held by the account service for longer than the test.
  world.account_service().Faults().Add("POST", "/v1/auth/login",
                                       {.delay_before_headers = std::chrono::hours(1)});
  const size_t signing_in = scenario.Mark();
  peer.Send("session.signIn",
            {{"email", driver::testing::kLabEmail}, {"password", driver::testing::kLabPassword}},
            0ms);
  ASSERT_TRUE(peer.WaitForEvent(
      [](const Json& event) {
        return driver::testing::IsTrace(event, "api_request", "started") &&
               event.value("code", Json()) == "login";
      },
      10s, signing_in))
      << scenario.Record(signing_in).TraceList();

  // The desktop client asks the service one call at a time. One that waits up to 20 s for the
  // peer's handshake, its link down, holds the next health probe's question behind it. That call
  // makes the tunnel's adapter again: its network change arms the reconnect, which then runs and
  // waits behind the probe.
  driver::testing::PeerLink link(world.lab());
  ASSERT_TRUE(link.Down());
  peer.Send("channel.invoke",
            {{"channel", driver::testing::kWireGuardChannel}, {"method", "reconnect"}}, 0ms);
  Json state = scenario.WaitForState(StateHas("healthProbeRunning", true), 6s, "probing");
  // The adapter made again and reported, then the reconnect's own 3 s delay.
  state = scenario.WaitForState(StateHas("automaticReconnectRunning", true), 15s,
                                "running the reconnect");
  EXPECT_EQ(state.value("signingIn", false), true) << state.dump();
  EXPECT_EQ(state.value("healthProbeRunning", false), true) << state.dump();
  // The network back while the reconnect waits: every report of it is received and ignored before
  // the trace is read, whenever the desktop client passes it on.
  const size_t flapped = scenario.Mark();
  FlapUplink(scenario);
  ASSERT_TRUE(peer.WaitForEvent(
      [&](const Json&) { return ConnectivityReportsIgnored(peer.events(), flapped); }, 10s,
      flapped))
      << scenario.Record(flapped).TraceList();

  // The module writes its file on a thread of its own, after it relayed each line.
  const std::vector<std::string> before_quit = TraceHoldingRelayed(peer, trace);
  ASSERT_TRUE(HoldsRelayed(before_quit, peer.events())) << scenario.Record().TraceList();
  // The trace is written, up to the reconnect's start.
  EXPECT_EQ(app::testing::CountLinesWith(before_quit, "area=reconnect event=attempt_started"), 1);
  // The driver gone, the program quits through its window's quit; it must end by itself with 0.
  ASSERT_NO_FATAL_FAILURE(scenario.Quit());

  const std::vector<std::string> lines = app::testing::ReadTraceLines(trace);
  EXPECT_EQ(TraceEvents(lines, before_quit.size()), Strings{});
  const std::string faults = reports.Reports();
  // The start of each report is enough to tell what it is.
  EXPECT_TRUE(faults.empty()) << faults.substr(0, 6000);
}

}  // namespace
}  // namespace kivovpn::app::scenarios
