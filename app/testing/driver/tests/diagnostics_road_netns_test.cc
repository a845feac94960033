// The complete diagnostic end to end, as the diagnostic page's button runs it: the real program
// with the driver as its module, signed in with the kill switch on and connected over WireGuard in
// a lab, the real service answering the snapshot, the report delivered to the local account
// service. The body the service received is read by python3's json, not by our own code. Echoes
// go through the tunnel all along. Then the service's process is killed during the snapshot: the
// run still ends and delivers, with the engine's checks unknown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <stdlib.h>

#include "app/testing/driver/testing/connect_world.h"
#include "app/testing/driver/testing/lab_loss.h"
#include "tools/account-service/request_log.h"
#include "windows/runner/client/diagnostics/file_store.h"
#include "windows/runner/client/diagnostics/pending_store_state.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
using account_service::LoggedRequest;
using namespace std::chrono_literals;

constexpr char kReceivedText[] = "Rapport reçu par le serveur.";
constexpr char kSentNotice[] = "Diagnostic complet transmis à l’assistance.";

// Read with python3's json, outside our code: prints "ok", or one line per finding. argv[1] is the
// body's file, argv[2] what the native checks must be ("passed", or "unknown" without the engine).
constexpr char kBodyCheck[] = R"PY(
import json, sys
with open(sys.argv[1], 'rb') as f:
    raw = f.read()
report = json.loads(raw.decode('utf-8'))
native = sys.argv[2]
problems = []
def want(what, got, expected):
    if got != expected:
        problems.append('%s: %r, not %r' % (what, got, expected))
want('report_type', report.get('report_type'), 'full')
want('consent mode', report.get('consent', {}).get('mode'), 'manual')
want('protocol', report.get('protocol'), 'wireguard')
checks = {c.get('id'): c for c in report.get('checks', [])}
want('api_reachability', checks.get('api_reachability', {}).get('result'), 'passed')
want('connectivity', checks.get('connectivity', {}).get('result'), 'skipped')
for id in ('tunnel_connection', 'kill_switch'):
    want(id, checks.get(id, {}).get('result'), native)
if native == 'unknown':
    want('service_availability', checks.get('service_availability', {}).get('result'), 'unknown')
support = report.get('windows', {}).get('support', {})
sources = sorted({event.get('source') for event in support.get('timeline', [])})
if native == 'passed':
    want('state', report.get('state'), 'connected')
    want('timeline sources', sources, ['application', 'native'])
    want('native_log', support.get('collection', {}).get('native_log', {}).get('status'), 'ok')
    want('runtime', support.get('runtime', {}).get('presence'), 'present')
print('\n'.join(problems) if problems else 'ok')
)PY";

// python3's verdict on `body`, or why it could not be asked.
std::string PythonVerdict(const std::string& body, const std::string& native_checks) {
  std::string pattern = (fs::temp_directory_path() / "kivovpn-diagnostic-body-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "no temporary folder";
  const fs::path folder = pattern;
  const fs::path body_file = folder / "body.json";
  const fs::path script_file = folder / "check.py";
  std::ofstream(body_file, std::ios::binary) << body;
  std::ofstream(script_file) << kBodyCheck;
  const std::string command =
      "python3 '" + script_file.string() + "' '" + body_file.string() + "' " + native_checks;
  std::string output;
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (const size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) {
      output.append(buffer, read);
    }
    status = ::pclose(pipe);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (status != 0) return "python3 ended with " + std::to_string(status) + ": " + output;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// The private key of the client's WireGuard device, from the running tunnel. wg looks for the
// device's socket in the machine's folder only: the root's is mounted there for it, in the mount
// namespace of its own that `ip netns exec` makes.
std::string TunnelPrivateKey(const platform::NetworkLab& lab, const platform::SystemPaths& paths) {
  const std::string script =
      "mount --bind \"$1\" /var/run/wireguard && exec wg show \"$2\" private-key";
  std::string key = wireguard::testing::InNamespace(
      lab.client(), {"sh", "-c", script, "sh", paths.WireGuardControlFolder().string(),
                     host::testing::kAdapterName});
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

// The reports "pending.bin" of the program's user (root) holds, or the store's error.
::testing::AssertionResult PendingReports(const host::testing::ServiceInNamespace& service,
                                          size_t& count) {
  const kivovpn::client::diagnostics::FileStore store(service.root().paths(),
                                                      platform::CallerToken::FromUid(0));
  kivovpn::client::diagnostics::PendingStoreState state;
  if (const std::string error = store.Read(state); !error.empty()) {
    return ::testing::AssertionFailure() << "pending.bin: " << error;
  }
  count = state.reports.size();
  return ::testing::AssertionSuccess();
}

// No second of `from`..`to` without an echo answered through the tunnel.
::testing::AssertionResult EchoesNeverStopped(const testing::TunnelPinger& pinger,
                                              std::chrono::steady_clock::time_point from,
                                              std::chrono::steady_clock::time_point to) {
  for (auto at = from; at < to; at += 1s) {
    const std::optional<testing::TunnelPinger::Echo> next = pinger.FirstAnsweredAfter(at);
    if (!next || next->steady > at + 2s) {
      return ::testing::AssertionFailure()
             << "no echo within 2 s after "
             << std::chrono::duration_cast<std::chrono::milliseconds>(at - from).count()
             << " ms of the run";
    }
  }
  return ::testing::AssertionSuccess();
}

// Signed in with the kill switch on and connected over WireGuard, echoes answered; the tunnel's
// private key.
void ConnectInWorld(testing::ConnectWorld& world, std::string& private_key) {
  ASSERT_NO_FATAL_FAILURE(world.Build(KIVOVPN_APP_DRIVER));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_EQ(world.ConnectWithKillSwitch(), "");
  ASSERT_EQ(world.PingPeer(5s), platform::kErrorSuccess);
  private_key = TunnelPrivateKey(world.lab(), world.service().root().paths());
}

// The one report the service received: its bytes are the prepared report's, it carries neither
// the session's token nor the tunnel's private key, and the page shows it received by the service.
void ExpectOneDelivery(testing::ConnectWorld& world, const Json& state,
                       const std::string& private_key, const std::string& native_checks) {
  const std::vector<LoggedRequest> posts = world.Requests("POST", "/v1/diagnostics");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_TRUE(state.at("reportBody").is_string()) << state.dump();
  const std::string body = state.at("reportBody").get<std::string>();
  EXPECT_EQ(posts[0].body, body);
  EXPECT_EQ(posts[0].status, 201);
  EXPECT_EQ(PythonVerdict(posts[0].body, native_checks), "ok") << posts[0].body;

  const std::string authorization = posts[0].Header("Authorization");
  ASSERT_TRUE(authorization.starts_with("Bearer ")) << posts[0].RedactedLine();
  const std::string token = authorization.substr(7);
  ASSERT_GE(token.size(), 16u);
  EXPECT_EQ(posts[0].body.find(token), std::string::npos);
  ASSERT_GE(private_key.size(), 40u);
  EXPECT_EQ(posts[0].body.find(private_key), std::string::npos);

  // The same body again gives the service's id for it (a duplicate, nothing stored twice).
  const account_service::ServiceReply again =
      world.account_service().State().Handle({"POST", {"v1", "diagnostics"}, token, body});
  ASSERT_EQ(again.status, 200);
  const std::string service_id = again.body.value_or(Json()).value("report_id", "");
  ASSERT_FALSE(service_id.empty());

  EXPECT_EQ(state.value("notice", Json()), kSentNotice) << state.dump();
  EXPECT_EQ(state.at("deliveries"), Json::array({{{"reportId", service_id},
                                                  {"statusText", kReceivedText},
                                                  {"pending", false},
                                                  {"retryable", false}}}))
      << state.dump();
  size_t pending = 0;
  ASSERT_TRUE(PendingReports(world.service(), pending));
  EXPECT_EQ(pending, 0u);
}

TEST(DiagnosticsRoadTest, TheCompleteDiagnosticReachesTheServiceWhileTheTunnelCarriesOn) {
  testing::ConnectWorld world;
  std::string private_key;
  ASSERT_NO_FATAL_FAILURE(ConnectInWorld(world, private_key));
  if (::testing::Test::IsSkipped()) return;
  testing::DriverClient& client = world.client();

  const testing::TunnelPinger pinger(world.lab(), 1s);
  std::this_thread::sleep_for(1s);
  const auto started = std::chrono::steady_clock::now();
  const Json state = client.Call("diagnostics.runComplete");
  const auto ended = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(EchoesNeverStopped(pinger, started, ended));

  // How often the real native log's events are too wide to keep, for the record.
  RecordProperty("oversized_native_events",
                 std::to_string(state.value("oversizedNativeEvents", int64_t{-1})));
  ASSERT_NO_FATAL_FAILURE(ExpectOneDelivery(world, state, private_key, "passed"));
  EXPECT_EQ(client.Call("controller.state").value("status", ""), "connected");
}

TEST(DiagnosticsRoadTest, AServiceKilledDuringTheSnapshotLeavesTheEngineUnknownAndTheRunDelivers) {
  testing::ConnectWorld world;
  std::string private_key;
  ASSERT_NO_FATAL_FAILURE(ConnectInWorld(world, private_key));
  if (::testing::Test::IsSkipped()) return;
  testing::DriverClient& client = world.client();

  // Killed before the run asks for the snapshot, the service would rightly read as absent: held
  // stopped meanwhile, it keeps the snapshot's call waiting until it is killed.
  const auto service_process = static_cast<pid_t>(world.service().process_id());
  ASSERT_NE(service_process, 0);
  ASSERT_EQ(::kill(service_process, SIGSTOP), 0);
  struct ResumedAtExit {
    pid_t process;
    ~ResumedAtExit() { ::kill(process, SIGCONT); }
  } const resumed{service_process};
  ASSERT_EQ(client.Call("diagnostics.startComplete").value("started", false), true);
  // The environment, which comes first, is given 3 s: after that the snapshot has been asked for.
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(::kill(service_process, SIGKILL), 0);

  Json state;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(200ms);
    state = client.Call("diagnostics.state");
  } while (state.value("running", true) && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(state.value("running", true)) << state.dump();

  for (const char* id : {"service_availability", "tunnel_connection", "kill_switch"}) {
    bool found = false;
    for (const Json& check : state.at("checks")) {
      if (check.value("id", "") != id) continue;
      found = true;
      EXPECT_EQ(check.value("result", ""), "unknown") << check.dump();
    }
    EXPECT_TRUE(found) << id << " in " << state.dump();
  }
  RecordProperty("oversized_native_events",
                 std::to_string(state.value("oversizedNativeEvents", int64_t{-1})));
  ASSERT_NO_FATAL_FAILURE(ExpectOneDelivery(world, state, private_key, "unknown"));
  // The program runs on and still answers; the service comes back for the world to go down.
  EXPECT_TRUE(client.Call("controller.state").is_object());
  EXPECT_TRUE(world.service().Restart());
}

}  // namespace
}  // namespace kivovpn::app::driver
