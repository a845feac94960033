// The "wireguard." operations end to end: real protection in a throwaway namespace (a veth end
// stands in for the tunnel's adapter), a real secure store, configuration file and diagnostic log
// in a private root, and a scripted tunnel service; all time comes from a fake clock.
#include "windows/runner/service/wireguard/wireguard_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::wireguard {
namespace {

namespace fs = std::filesystem;
using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

constexpr std::string_view kServerKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr std::string_view kAccount = "acct-1";
// Any non-zero time serves as a completed handshake, since 0 means none. In 100-ns units since
// 1601 this one is 13,300,000,000 s, which less the 11,644,473,600 s up to 1970 falls in mid-2022.
constexpr uint64_t kHandshakeTime = 133'000'000'000'000'000;

// One answer of an operation, and how many were given.
struct RecordingReply final : codec::MethodReply {
  enum class Kind { kNone, kSuccess, kError, kNotImplemented };
  void Success(std::optional<TypedValue> v) override {
    // Each of the three answers counts itself, so a request answered twice or not at all shows in
    // Outcome even when the last answer looks right.
    ++answers;
    kind = Kind::kSuccess;
    value = std::move(v);
  }
  void Error(std::string_view c, std::string_view m, std::optional<TypedValue> d) override {
    ++answers;
    kind = Kind::kError;
    // The views are copied into strings, because the reply is read after the handler that owned
    // the text has returned.
    code = c;
    message = m;
    details = std::move(d);
  }
  void NotImplemented() override {
    ++answers;
    kind = Kind::kNotImplemented;
  }
  // "ok", "ok:true", "ok:false" or the error code.
  std::string Outcome() const {
    // Checked before the kind: a missing or doubled answer becomes "answers=0" or "answers=2",
    // which matches no outcome a test expects.
    if (answers != 1) return "answers=" + std::to_string(answers);
    if (kind == Kind::kNotImplemented) return "not_implemented";
    if (kind == Kind::kError) return code;
    // An absent value and an explicit null read the same. Anything that is neither null nor a bool
    // becomes "ok:value", and the test then looks at the value itself.
    if (!value || value->IsNull()) return "ok";
    if (const auto b = value->AsBool()) return *b ? "ok:true" : "ok:false";
    return "ok:value";
  }

  int answers = 0;
  Kind kind = Kind::kNone;
  std::optional<TypedValue> value;
  std::string code;
  std::string message;
  std::optional<TypedValue> details;
};

struct ScriptedCaller final : dispatch::CallerAccountSource {
  std::string GetCallerAccount() override { return sid; }
  // The protection's owner by default, so requests are accepted; a test changes it to play another
  // user.
  std::string sid = protection::kOwnerSid;
};

// The tunnel service as scripted: results per call (success when the script has run out), a peer
// whose handshake shows after a number of reads, and every call in order.
class ScriptedTunnel final : public WireGuardTunnel {
 public:
  using Result = std::pair<bool, WireGuardFailureCode>;

  // Reads the configuration at the moment of the start, as the file may be gone once the connect
  // has ended. The endpoint is recorded before the scripted result is taken, so a start that fails
  // still shows which candidate it was for.
  bool EnsureService(const std::string& path, WireGuardFailureCode& code, uint64_t) override {
    Note("ensure");
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      // The prefix "Endpoint = " is 11 characters long, so the rest of the line is the address and
      // port.
      if (line.rfind("Endpoint = ", 0) == 0) endpoints.push_back(line.substr(11));
    }
    // Holds one start only: the promise is dropped once signalled, so a later EnsureService passes
    // straight through. The test must have taken its future before this runs.
    if (entered) {
      entered->set_value();
      entered.reset();
      release.wait();
    }
    const Result result = Next(ensure_results);
    running_ = result.first;
    // Reads are counted anew for each start, which makes handshake_after_reads a number per
    // candidate and not per connect.
    reads_ = 0;
    code = result.second;
    return result.first;
  }
  bool StopService(WireGuardFailureCode& code, uint64_t) override {
    Note("stop");
    const Result result = Next(stop_results);
    // A failed stop leaves the service running, so a later query still answers as before the
    // attempt.
    if (result.first) running_ = false;
    code = result.second;
    return result.first;
  }
  bool DeleteService(WireGuardFailureCode&) override { return true; }
  TunnelServiceState QueryService() override {
    Note("query");
    // The empty state stands for a service manager that could not be asked, which isConnected must
    // answer as an error and not as "not connected".
    if (!service_known) return {};
    return {
        running_ && !stops_while_waiting ? platform::kServiceRunning : platform::kServiceStopped,
        true};
  }
  std::optional<uint64_t> OpenAdapter(uint64_t) override { return adapter_index; }
  // An unreadable peer returns before the count, so it uses up no read. Otherwise the scripted
  // counters are returned, with the handshake time cleared until the peer is due to answer: with
  // handshake_after_reads at 2, the first read gives 0 and the second gives peer.last_handshake.
  std::optional<PeerStatistics> ReadPeerHandshake(std::string_view) override {
    if (!peer_readable) return std::nullopt;
    ++reads_;
    PeerStatistics statistics = peer;
    // The last recorded endpoint is the candidate being tried now, so answering_endpoint lets one
    // address of a host answer while the others stay silent.
    const bool answers = !endpoints.empty() &&
                         (answering_endpoint.empty() || answering_endpoint == endpoints.back());
    if (!answers || handshake_after_reads == 0 || reads_ < handshake_after_reads) {
      statistics.last_handshake = 0;
    }
    return statistics;
  }
  // The index doubles as the LUID here, so the number is handed back as it came. The note marks
  // the point in the call order where a connect publishes its tunnel.
  std::optional<uint32_t> InterfaceIndex(uint64_t luid) override {
    Note("index");
    return static_cast<uint32_t>(luid);
  }
  bool NudgeHandshake(const std::vector<std::string>&, uint64_t) override {
    ++nudges;
    return true;
  }

  // Takes the lock because some tests call the tunnel from two threads at once.
  int Count(std::string_view call) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Returns a copy, so that a test can search the order of calls without holding the lock.
  std::vector<std::string> Calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void Note(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // Results are used up from the front, one per call. A test that scripts a single failure
  // therefore gets success from the call after it.
  std::deque<Result> ensure_results;
  std::deque<Result> stop_results;
  bool service_known = true;
  // The start still succeeds, but every query then reports the service stopped, as when it dies
  // during the handshake wait.
  bool stops_while_waiting = false;
  bool peer_readable = true;
  uint64_t handshake_after_reads = 0;  // 0: never
  std::string answering_endpoint;      // empty: any
  // Sent bytes, received bytes and handshake time, in that order.
  PeerStatistics peer{1000, 500, kHandshakeTime};
  // Filled in by Inside with the index of the veth end, so the protection is given an interface
  // that exists.
  std::optional<uint64_t> adapter_index;
  std::vector<std::string> endpoints;  // what each EnsureService's file named
  int nudges = 0;
  // Set: the next EnsureService signals it and waits for `release`.
  std::optional<std::promise<void>> entered;
  // Shared so that waiting on it does not use it up; it must be set before `entered`, since
  // EnsureService waits on it as soon as it has signalled.
  std::shared_future<void> release;

 private:
  static Result Next(std::deque<Result>& script) {
    if (script.empty()) return {true, WireGuardFailureCode::kNone};
    const Result result = script.front();
    script.pop_front();
    return result;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  bool running_ = false;
  uint64_t reads_ = 0;
};

// The connect arguments with defaults for everything but the endpoint.
TypedValue ConnectArguments(std::string_view endpoint) {
  // No account or private key is among these: the identity comes from the store, so a test makes
  // one with getOrCreatePublicKey before it connects.
  return TypedValue(TypedValueMap{
      {"address", "10.64.0.2/32"},
      {"serverPublicKey", TypedValue(kServerKey)},
      {"endpoint", TypedValue(endpoint)},
      {"dns", TypedValueList{"10.64.0.1"}},
      {"allowedIps", TypedValueList{"0.0.0.0/0"}},
  });
}

TypedValue Account(std::string_view account_id) {
  return TypedValue(TypedValueMap{{"accountId", TypedValue(account_id)}});
}

// The key=value fields of the log's connection attempt lines.
using Fields = std::map<std::string, std::string>;

// Holds everything that outlives a single runtime: the private root, the fake clock, the store,
// the log and the scripted tunnel. The members are built in the order they are declared, and the
// later ones take the earlier ones, so root_, clock_ and sleeper_ must stay ahead of the store,
// the diagnostics and the configuration file.
class WireGuardRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    scratch_ = platform::ScratchNamespace::Create(reason);
    // Ends the set-up here, with the cause, when the machine cannot give the test a namespace; the
    // lines below use scratch_ and need it.
    if (!scratch_) return platform::MissingPrerequisite("no network namespace here: " + reason);
    // A veth end stands in for the tunnel's adapter: this kernel may lack the dummy link type.
    ASSERT_EQ(
        platform::RunLabCommand({"ip", "-n", scratch_->name(), "link", "add", kTunnelAdapterName,
                                 "type", "veth", "peer", "name", "KivoVPN-peer"}),
        0u);
    ASSERT_EQ(platform::RunLabCommand(
                  {"ip", "-n", scratch_->name(), "link", "set", kTunnelAdapterName, "up"}),
              0u);
    // The base folders are made ahead of the module's own. create_directories leaves their mode to
    // the umask, so it is then set outright and does not vary with who runs the tests.
    fs::create_directories(root_.path() / "var/lib");
    fs::permissions(root_.path() / "var", fs::perms(0755));
    fs::permissions(root_.path() / "var/lib", fs::perms(0755));
  }

  // Runs the body inside the namespace with the module and its protection, the owner bound and
  // the adapter's index given to the tunnel.
  void Inside(const std::function<void()>& body) {
    // An ASSERT in this lambda leaves the lambda only. If the owner cannot be bound the body is
    // not run, while a fatal failure within the body still comes back to the lines that clear the
    // pointers.
    ASSERT_TRUE(platform::RunInNamespaceThread(scratch_->name(), [&] {
      // Declared ahead of the runtime, so it is destroyed after it.
      protection::NetworkProtection protection(
          protection::LabEnvironment(service::ProcessMode::kBroker));
      ASSERT_TRUE(protection.BindOwner(protection::kOwnerSid));
      ASSERT_TRUE(protection.SetClientApplication(protection::kClientProgram));
      // Done on the namespace's thread, as the veth end exists only there. A deadline of 0 leaves
      // just the helper's own 5 s limit, counted on the fake clock.
      tunnel_.adapter_index = OpenTunnelAdapter(kTunnelAdapterName, 0, clock_, sleeper_);
      ASSERT_TRUE(tunnel_.adapter_index);
      WireGuardRuntime runtime(WireGuardRuntimeEnvironment{
          clock_, sleeper_, tunnel_, protection, store_, diagnostics_,
          native_diagnostics::SystemUtcClock(), config_file_, caller_,
          [this](std::string_view, uint64_t, std::vector<std::string>& addresses) {
            // Counts the endpoint lookups, by which tests tell a host resolved again from an
            // address reused, and a refused reconnect from one that was tried.
            ++resolves_;
            addresses = resolved_;
            return true;
          },
          [this](std::vector<std::string>& out) {
            // The hook runs inside the resolution, so a test can hold it there while other
            // operations are asked.
            if (api_resolve_) api_resolve_();
            out = {"192.0.2.10"};
            return true;
          },
          SystemTimeUnits,
          {}});  // the diagnostics probe is tested on its own
      // Set only while the body runs: Call goes through this pointer and must not be used outside
      // Inside.
      runtime_ = &runtime;
      protection_ = &protection;
      body();
      // Cleared before the objects leave scope, so that neither pointer outlives what it points
      // to.
      runtime_ = nullptr;
      protection_ = nullptr;
    }));
  }

  // The reply is read as soon as the handler returns, so an answer must be given within the call;
  // a later one would show as "answers=0".
  RecordingReply Call(std::string method, TypedValue arguments = TypedValue()) {
    RecordingReply reply;
    runtime_->HandleWireGuardRequest({std::move(method), std::move(arguments)}, reply);
    return reply;
  }
  std::string Outcome(std::string method, TypedValue arguments = TypedValue()) {
    return Call(std::move(method), std::move(arguments)).Outcome();
  }
  // An identity for the account, then a connect whose peer answers on the first read.
  void ConnectOnce(std::string_view endpoint) {
    ASSERT_EQ(Outcome("getOrCreatePublicKey", Account(kAccount)), "ok:value");
    // Stays set after this helper, so later connects and reconnects of the same test also get
    // their handshake on the first read. Failed assertions here leave the helper only, not the
    // test that called it.
    tunnel_.handshake_after_reads = 1;
    ASSERT_EQ(Outcome("connect", ConnectArguments(endpoint)), "ok");
  }

  // The named fields of each connection attempt line of the log.
  std::vector<Fields> Attempts(std::initializer_list<const char*> names) const {
    std::ifstream in(
        diagnostics_.NativeDiagnosticFilePath(native_diagnostics::kNativeDiagnosticLog));
    std::vector<Fields> attempts;
    std::string line;
    while (std::getline(in, line)) {
      // The trailing space keeps out events whose names merely begin with this one.
      if (line.find("event=connection_attempt_snapshot ") == std::string::npos) continue;
      Fields all;
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        const size_t equal = word.find('=');
        // Splits at the first equals sign, so "budget_ms=70000" gives budget_ms and 70000, and a
        // value may itself hold further equals signs. Words without one are passed over.
        if (equal != std::string::npos) all[word.substr(0, equal)] = word.substr(equal + 1);
      }
      Fields picked;
      for (const char* name : names) {
        const auto found = all.find(name);
        // A field missing from the line gets a visible mark, so a comparison fails with the
        // field's name instead of passing over it.
        picked[name] = found == all.end() ? "<absent>" : found->second;
      }
      attempts.push_back(std::move(picked));
    }
    return attempts;
  }

  // The file holds the private key, so its absence after a failure or a teardown is part of what
  // the tests check.
  bool ConfigExists() const { return fs::exists(wireguard_folder_ / kTunnelConfigFileName); }
  bool HasEntry(std::string_view name) const {
    platform::SecretBytes value;
    return store_.ReadValue(name, value);
  }

  std::unique_ptr<platform::ScratchNamespace> scratch_;
  platform::TempRoot root_;
  platform::FakeClock clock_;
  // Sleeping moves clock_ forward instead of taking real time, so waits can be compared to the
  // millisecond. It must be declared after the clock it drives.
  platform::FakeSleeper sleeper_{clock_};
  const secure_store::SecureStore store_{root_.paths(), clock_, sleeper_};
  const native_diagnostics::NativeDiagnostics diagnostics_{
      root_.paths(), native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller};
  const TunnelConfigFile config_file_{root_.paths(), clock_, diagnostics_};
  // The module's own folder under the root, spelled out here so that tests can look at the files,
  // and spoil them, without asking the module.
  const fs::path wireguard_folder_ = root_.path() / "var/lib/KivoVPN/Runtime/WireGuard";
  ScriptedCaller caller_;
  ScriptedTunnel tunnel_;
  std::vector<std::string> resolved_;
  int resolves_ = 0;
  std::function<void()> api_resolve_;  // runs within each resolution of the account service
  WireGuardRuntime* runtime_ = nullptr;
  protection::NetworkProtection* protection_ = nullptr;
};

TEST_F(WireGuardRuntimeTest, ALiteralEndpointIsOneCandidateWithTheWholeBudgetAndTheLongWait) {
  Inside([&] {
    ASSERT_EQ(Outcome("getOrCreatePublicKey", Account(kAccount)), "ok:value");
    const uint64_t start = clock_.NowMs();
    // handshake_after_reads is still 0, so the peer stays silent and the connect runs its wait to
    // the end.
    EXPECT_EQ(Outcome("connect", ConnectArguments("198.51.100.7:51820")),
              "tunnel_handshake_timeout");
    // Only sleeps move the clock, so the difference is exactly the handshake wait, with nothing
    // added for the start or the stop.
    EXPECT_EQ(clock_.NowMs() - start, kLastHandshakeWaitMs);
    EXPECT_EQ(tunnel_.endpoints, std::vector<std::string>{"198.51.100.7:51820"});
    EXPECT_EQ(Attempts({"candidates", "stage", "success", "budget_ms", "handshake_wait_ms"}),
              (std::vector<Fields>{{{"candidates", "1"},
                                    {"stage", "peer_ready"},
                                    {"success", "0"},
                                    {"budget_ms", "70000"},
                                    {"handshake_wait_ms", "20000"}}}));
    // One nudge a second of the wait; the failed candidate left no key on the disk.
    EXPECT_EQ(tunnel_.nudges, 20);
    EXPECT_FALSE(ConfigExists());
    // The failed connect keeps the prepared protection.
    EXPECT_EQ(Outcome("isNetworkProtectionActive"), "ok:true");
    const RecordingReply status = Call("networkProtectionStatus");
    EXPECT_EQ(status.value, TypedValue(TypedValueMap{
                                {"active", true}, {"killSwitch", true}, {"phase", "prepared"}}));
  });
}

TEST_F(WireGuardRuntimeTest, AHostsAddressesShareTheTimeLeftInTurn) {
  // The first address comes twice, to show that a repeat is dropped while the order of the others
  // is kept.
  resolved_ = {"198.51.100.7", "2001:db8::7", "198.51.100.7", "203.0.113.9"};
  Inside([&] {
    ASSERT_EQ(Outcome("getOrCreatePublicKey", Account(kAccount)), "ok:value");
    EXPECT_EQ(Outcome("connect", ConnectArguments("vpn.example.net:51820")),
              "tunnel_handshake_timeout");
    // One lookup serves all the candidates of a connect.
    EXPECT_EQ(resolves_, 1);
    // Four addresses give three starts, and the IPv6 one is put in brackets so that its port can
    // be told from the address.
    EXPECT_EQ(tunnel_.endpoints,
              (std::vector<std::string>{"198.51.100.7:51820", "[2001:db8::7]:51820",
                                        "203.0.113.9:51820"}));
    // 70000/3, then (70000-8000)/2, then what is left after two 8 s waits.
    EXPECT_EQ(Attempts({"candidates", "candidate_index", "budget_ms", "handshake_wait_ms"}),
              (std::vector<Fields>{
                  {{"candidates", "3"},
                   {"candidate_index", "0"},
                   {"budget_ms", "23333"},
                   {"handshake_wait_ms", "8000"}},
                  {{"candidates", "3"},
                   {"candidate_index", "1"},
                   {"budget_ms", "31000"},
                   {"handshake_wait_ms", "8000"}},
                  {{"candidates", "3"},
                   {"candidate_index", "2"},
                   {"budget_ms", "54000"},
                   {"handshake_wait_ms", "20000"}},
              }));
    EXPECT_FALSE(ConfigExists());

    // Nine addresses are more than a connect tries: nothing is started.
    resolved_ = std::vector<std::string>(9, "198.51.100.7");
    // The nine are a single address repeated, which without its repeats would be one candidate.
    // The refusal shows that the limit applies to the list as it was resolved.
    EXPECT_EQ(Outcome("connect", ConnectArguments("vpn.example.net:51820")),
              "endpoint_resolution_failed");
    // Still the three starts of the first connect.
    EXPECT_EQ(tunnel_.Count("ensure"), 3);
  });
}

// The account service's name resolved through a tunnel that carries nothing waits for seconds:
// meanwhile the tunnel's own operations are answered.
TEST_F(WireGuardRuntimeTest, AnApiResolutionHoldsUpNoOtherOperation) {
  std::promise<void> entered;
  std::promise<void> release;
  // The future is shared because std::function needs a callable it can copy, and a plain
  // std::future cannot be copied. The hook suits one resolution only, as setting the promise a
  // second time would throw.
  api_resolve_ = [&entered, released = release.get_future().share()] {
    entered.set_value();
    released.wait();
  };
  Inside([&] {
    auto resolving = std::async(std::launch::async, [&] { return Outcome("resolveApiAddresses"); });
    // From here the resolution is known to be under way, so the next question really overlaps it.
    entered.get_future().wait();
    auto connected = std::async(std::launch::async, [&] { return Outcome("isConnected"); });
    // Limited in real time, so an operation that is held up gives a timeout to check and not a
    // test that hangs.
    const std::future_status answered = connected.wait_for(std::chrono::seconds(5));
    // Released before anything is checked: the future of std::async waits for its task when
    // destroyed, so an early exit with the resolution still held would not end.
    release.set_value();
    EXPECT_EQ(answered, std::future_status::ready);
    EXPECT_EQ(resolving.get(), "ok:value");
    EXPECT_EQ(connected.get(), "ok:false");
  });
}

TEST_F(WireGuardRuntimeTest, TheSecondCandidateConnectsAndIsConnectedAtOnce) {
  resolved_ = {"198.51.100.7", "203.0.113.9"};
  // Only the second address answers, so the first candidate reads a handshake time of 0 until its
  // wait is over.
  tunnel_.answering_endpoint = "203.0.113.9:51820";
  Inside([&] {
    ConnectOnce("vpn.example.net:51820");
    EXPECT_EQ(Attempts({"candidate_index", "stage", "handshake", "success", "stop_ms"}),
              (std::vector<Fields>{
                  {{"candidate_index", "0"},
                   {"stage", "peer_ready"},
                   {"handshake", "0"},
                   {"success", "0"},
                   {"stop_ms", "0"}},
                  {{"candidate_index", "1"},
                   {"stage", "connected"},
                   {"handshake", "1"},
                   {"success", "1"},
                   {"stop_ms", "0"}},
              }));
    EXPECT_TRUE(ConfigExists());
    EXPECT_EQ(Outcome("isConnected"), "ok:true");
    EXPECT_TRUE(protection_->IsTunnelPhaseActive(protection::VpnProtocol::kWireGuard));
    // The protection must let traffic through the very adapter the tunnel gave, whose index stands
    // for the LUID.
    EXPECT_EQ(protection_->GetProtectedTunnelLuid(), *tunnel_.adapter_index);
    // What the connect left is what a reconnect uses: the host again, not the winning address.
    EXPECT_EQ(Outcome("reconnect"), "ok:true");
    // One lookup for the connect and one for the reconnect.
    EXPECT_EQ(resolves_, 2);
  });
}

TEST_F(WireGuardRuntimeTest, AServiceThatStopsEndsItsCandidateWithoutWaiting) {
  resolved_ = {"198.51.100.7", "203.0.113.9"};
  // With the counters unreadable and the service reported stopped, the wait has nothing left to
  // hope for and must end on its first look.
  tunnel_.peer_readable = false;
  tunnel_.stops_while_waiting = true;
  Inside([&] {
    ASSERT_EQ(Outcome("getOrCreatePublicKey", Account(kAccount)), "ok:value");
    const uint64_t start = clock_.NowMs();
    EXPECT_EQ(Outcome("connect", ConnectArguments("vpn.example.net:51820")),
              "tunnel_handshake_timeout");
    EXPECT_EQ(clock_.NowMs(), start);
    // This also relies on Inside having opened the adapter at its first try, since a retry there
    // would have slept on the same sleeper.
    EXPECT_TRUE(sleeper_.sleeps().empty());
    // Two equal lines: a service that stops ends its own candidate, and the next address is still
    // tried.
    EXPECT_EQ(Attempts({"handshake_wait_ms", "stats_reads"}),
              (std::vector<Fields>(2, {{"handshake_wait_ms", "0"}, {"stats_reads", "0"}})));
  });
}

TEST_F(WireGuardRuntimeTest, AServiceThatCannotStartStopsTheConnect) {
  struct Case {
    WireGuardFailureCode code;
    std::string error;
    std::string message;
  };
  const Case cases[] = {
      {WireGuardFailureCode::kPermissionDenied, "permission_denied",
       "Windows doit autoriser KivoVPN à configurer le tunnel VPN."},
      {WireGuardFailureCode::kTunnelFailure, "tunnel_failure",
       "Le tunnel VPN n’a pas pu être démarré."},
  };
  resolved_ = {"198.51.100.7", "203.0.113.9"};
  Inside([&] {
    ASSERT_EQ(Outcome("getOrCreatePublicKey", Account(kAccount)), "ok:value");
    for (const Case& c : cases) {
      tunnel_.endpoints.clear();
      // Only one failure is scripted. Were the second address tried, its start would succeed and
      // add another endpoint, which the size check below would catch.
      tunnel_.ensure_results = {{false, c.code}};
      const RecordingReply reply = Call("connect", ConnectArguments("vpn.example.net:51820"));
      EXPECT_EQ(reply.Outcome(), c.error);
      EXPECT_EQ(reply.message, c.message);
      // Details come with a storage failure; a service that cannot start is told by code and
      // message alone.
      EXPECT_FALSE(reply.details) << c.error;
      EXPECT_EQ(tunnel_.endpoints.size(), 1u) << c.error;
      EXPECT_FALSE(ConfigExists()) << c.error;
    }
  });
}

TEST_F(WireGuardRuntimeTest, AConfigurationThatCannotBeWrittenAnswersItsStage) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string stage;
  };
  const Case cases[] = {
      {"a file where the runtime folder goes",
       [&] {
         // The folder goes with its contents and a plain file takes its name, so the module finds
         // the wrong type where it expects a folder.
         fs::remove_all(wireguard_folder_);
         std::ofstream(wireguard_folder_) << "x";
       },
       "wg_storage_wireguard_type"},
      {"a folder where the configuration file goes",
       [&] {
         // Removes the file that the case before left, so the cases depend on this order.
         fs::remove(wireguard_folder_);
         // A folder bearing the configuration's name cannot be replaced by a file, and the entry
         // inside keeps it from being removed as an empty one.
         fs::create_directories(wireguard_folder_ / kTunnelConfigFileName / "inside");
         // Set outright because the umask decides the mode of a new folder; this case should fail
         // at the file and not at its folder.
         fs::permissions(wireguard_folder_, fs::perms(0700));
       },
       "wg_storage_config_replace"},
  };
  Inside([&] {
    ASSERT_EQ(Outcome("getOrCreatePublicKey", Account(kAccount)), "ok:value");
    // The folders as the module makes them, then spoilt one way after the other.
    WireGuardFailureDetail detail;
    const uint8_t text[] = {'\n'};
    ASSERT_TRUE(config_file_.WriteTunnelConfig(text, detail)) << detail.stage;
    for (const Case& c : cases) {
      c.spoil();
      // Taken anew for each case, so the check at the end shows that a connect without its
      // configuration starts no service.
      const int started = tunnel_.Count("ensure");
      const RecordingReply reply = Call("connect", ConnectArguments("198.51.100.7:51820"));
      EXPECT_EQ(reply.Outcome(), "storage_failure") << c.what;
      ASSERT_TRUE(reply.details && reply.details->AsMap()) << c.what;
      const TypedValueMap& details = *reply.details->AsMap();
      EXPECT_EQ(details.size(), 2u) << c.what;
      EXPECT_EQ(details.at(TypedValue("stage")), TypedValue(c.stage)) << c.what;
      // Only the type is checked, not the number, while the stage must match exactly.
      EXPECT_TRUE(details.at(TypedValue("win32_error")).IsInt64()) << c.what;
      EXPECT_EQ(tunnel_.Count("ensure"), started) << c.what;
    }
  });
}

TEST_F(WireGuardRuntimeTest, TheConnectedTestFindsATunnelThatOnlySends) {
  Inside([&] {
    ConnectOnce("198.51.100.7:51820");
    // Moves the clock first and then changes the counters, so the question sees the new traffic at
    // the new time.
    const auto connected_after = [&](uint64_t ms, PeerStatistics peer) {
      clock_.Advance(ms);
      tunnel_.peer = peer;
      return Outcome("isConnected");
    };
    // Sending grows from here on while nothing comes back.
    EXPECT_EQ(connected_after(0, {2000, 500, kHandshakeTime}), "ok:true");
    // Sent bytes have grown for 239 s with the received ones still at 500. The next step brings it
    // to 240 s, and there the tunnel counts as stalled.
    EXPECT_EQ(connected_after(239000, {3000, 500, kHandshakeTime}), "ok:true");
    EXPECT_EQ(connected_after(1000, {4000, 500, kHandshakeTime}), "ok:false");
    // No traffic either way keeps the stall; one received byte ends it.
    EXPECT_EQ(connected_after(1000, {4000, 500, kHandshakeTime}), "ok:false");
    EXPECT_EQ(connected_after(0, {4000, 501, kHandshakeTime}), "ok:true");
    // The received byte began a new period, so a further 239 s of sending alone is again within
    // the limit.
    EXPECT_EQ(connected_after(239000, {5000, 501, kHandshakeTime}), "ok:true");

    // A service that cannot be queried gives an error, so the caller can tell "not known" from
    // "not connected".
    tunnel_.service_known = false;
    const RecordingReply unknown = Call("isConnected");
    EXPECT_EQ(unknown.Outcome(), "runtime_status_unavailable");
  });
}

TEST_F(WireGuardRuntimeTest, AReconnectIsForTheSameUserWithTheSameIdentityOnly) {
  resolved_ = {"198.51.100.7"};
  Inside([&] {
    ConnectOnce("vpn.example.net:51820");
    EXPECT_EQ(Outcome("disconnect"), "ok");
    // A disconnect also forgets what a reconnect would use.
    EXPECT_EQ(Outcome("reconnect"), "ok:false");

    ASSERT_EQ(Outcome("connect", ConnectArguments("vpn.example.net:51820")), "ok");
    EXPECT_EQ(Outcome("reconnect"), "ok:true");
    // Two connects and one reconnect; the reconnect refused after the disconnect looked up
    // nothing.
    EXPECT_EQ(resolves_, 3);

    // Another user is refused, and the record is gone for its owner too.
    caller_.sid = "S-1-22-1-7";
    EXPECT_EQ(Outcome("reconnect"), "ok:false");
    caller_.sid = protection::kOwnerSid;
    // The attempt by the other user erased the record, so even the owner has to connect again.
    EXPECT_EQ(Outcome("reconnect"), "ok:false");

    ASSERT_EQ(Outcome("connect", ConnectArguments("vpn.example.net:51820")), "ok");
    const int stops = tunnel_.Count("stop");
    EXPECT_EQ(Outcome("recreateIdentityForAccount", Account(kAccount)), "ok");
    // The running tunnel uses the old key, so a new identity stops it, once.
    EXPECT_EQ(tunnel_.Count("stop"), stops + 1);
    EXPECT_EQ(Outcome("reconnect"), "ok:false");
    // The fourth lookup is the last connect's; the three refused reconnects since the count of 3
    // added none.
    EXPECT_EQ(resolves_, 4);
  });
}

TEST_F(WireGuardRuntimeTest, IdentityOperationsKeepOneKeyPerAccount) {
  Inside([&] {
    // One name is too long and the other has a character that is not allowed; both must be refused
    // by each operation.
    for (const std::string& bad : {std::string(129, 'a'), std::string("acct.1")}) {
      EXPECT_EQ(Outcome("getOrCreatePublicKey", Account(bad)), "key_unavailable") << bad;
      EXPECT_EQ(Outcome("prepareIdentityForAccount", Account(bad)), "key_unavailable") << bad;
    }
    EXPECT_EQ(Outcome("recreateIdentityForAccount", TypedValue()), "key_unavailable");
    // Refused accounts leave no trace: the check comes before the store's folder is made and
    // before the tunnel is touched.
    EXPECT_FALSE(fs::exists(store_.SecureStoreDirectory()));
    EXPECT_EQ(tunnel_.Count("stop"), 0);

    const RecordingReply first = Call("getOrCreatePublicKey", Account(kAccount));
    ASSERT_EQ(first.Outcome(), "ok:value");
    ASSERT_TRUE(first.value->AsString());
    // A key of 32 bytes is 11 groups of up to three bytes in Base64, at four characters each: 44.
    EXPECT_EQ(first.value->AsString()->size(), 44u);
    // Counted after the first identity was made, so that any stop belonging to that step is left
    // out of the comparisons.
    const int stops = tunnel_.Count("stop");
    EXPECT_EQ(Call("getOrCreatePublicKey", Account(kAccount)).value, first.value);
    EXPECT_EQ(Outcome("prepareIdentityForAccount", Account(kAccount)), "ok");
    // Asking again for the same account changes nothing, so a running tunnel is left alone.
    EXPECT_EQ(tunnel_.Count("stop"), stops);

    const RecordingReply other = Call("getOrCreatePublicKey", Account("acct-2"));
    ASSERT_EQ(other.Outcome(), "ok:value");
    EXPECT_NE(other.value, first.value);
    // Another account replaces the identity, and the tunnel using the former key is stopped once.
    EXPECT_EQ(tunnel_.Count("stop"), stops + 1);

    // A corrupt entry is answered, and left for the user to see.
    const std::string_view corrupt = "not a key";
    ASSERT_TRUE(store_.Write(kPublicKeyEntry,
                             {reinterpret_cast<const uint8_t*>(corrupt.data()), corrupt.size()}));
    EXPECT_EQ(Outcome("getOrCreatePublicKey", Account("acct-2")), "storage_failure");
    EXPECT_EQ(Outcome("prepareIdentityForAccount", Account("acct-2")), "storage_failure");
    // All three entries must remain: a corrupt key is reported and not silently replaced by a new
    // one.
    for (const std::string_view entry : {kPrivateKeyEntry, kPublicKeyEntry, kAccountIdEntry}) {
      EXPECT_TRUE(HasEntry(entry)) << entry;
    }
  });
}

TEST_F(WireGuardRuntimeTest, PrepareConnectionTurnsEverySwitchOnByDefault) {
  Inside([&] {
    // Missing arguments are an error, while an empty map below is valid and takes the defaults.
    EXPECT_EQ(Outcome("prepareConnection", TypedValue()), "invalid_configuration");
    EXPECT_EQ(Outcome("isNetworkProtectionActive"), "ok:false");
    EXPECT_EQ(Outcome("prepareConnection", TypedValue(TypedValueMap{})), "ok");
    EXPECT_EQ(
        Call("networkProtectionStatus").value,
        TypedValue(TypedValueMap{{"active", true}, {"killSwitch", true}, {"phase", "prepared"}}));
  });
}

TEST_F(WireGuardRuntimeTest, TeardownsStopAtAFailedStopAndSuspendKeepsTheProtection) {
  Inside([&] {
    // Disconnecting with nothing connected succeeds, so callers need not ask first.
    EXPECT_EQ(Outcome("disconnect"), "ok");

    ConnectOnce("198.51.100.7:51820");
    // One failure only, which the next disconnect uses up; the stop within suspendForMigration
    // then succeeds.
    tunnel_.stop_results = {{false, WireGuardFailureCode::kPermissionDenied}};
    EXPECT_EQ(Outcome("disconnect"), "permission_denied");
    // A service that did not stop may still be using its configuration, so both the file and the
    // protection stay.
    EXPECT_TRUE(ConfigExists());
    EXPECT_EQ(Outcome("isNetworkProtectionActive"), "ok:true");

    EXPECT_EQ(Outcome("suspendForMigration"), "ok");
    EXPECT_FALSE(ConfigExists());
    // Here is the difference from a disconnect: the tunnel and its file are gone, yet the
    // protection remains until the disconnect further down lifts it.
    EXPECT_EQ(Outcome("isNetworkProtectionActive"), "ok:true");
    EXPECT_EQ(Outcome("isConnected"), "ok:false");

    EXPECT_EQ(Outcome("disconnect"), "ok");
    EXPECT_EQ(Outcome("isNetworkProtectionActive"), "ok:false");
    EXPECT_EQ(Outcome("bogus"), "not_implemented");
  });
}

TEST_F(WireGuardRuntimeTest, IsConnectedWaitsForARunningConnect) {
  Inside([&] {
    ASSERT_EQ(Outcome("getOrCreatePublicKey", Account(kAccount)), "ok:value");
    tunnel_.handshake_after_reads = 1;
    std::promise<void> release;
    tunnel_.release = release.get_future().share();
    tunnel_.entered.emplace();
    // Taken before the thread starts, because EnsureService drops the promise as soon as it has
    // signalled.
    std::future<void> entered = tunnel_.entered->get_future();
    std::thread connect(
        [&] { EXPECT_EQ(Outcome("connect", ConnectArguments("198.51.100.7:51820")), "ok"); });
    // The connect is now held inside EnsureService, with its operation unfinished.
    entered.wait();
    std::promise<void> asking;
    std::thread question([&] {
      asking.set_value();
      EXPECT_EQ(Outcome("isConnected"), "ok:true");
    });
    asking.get_future().wait();
    // Time for a test that did not wait to reach the tunnel first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Only now can the connect go on; the question must then find it finished and answer true.
    release.set_value();
    connect.join();
    question.join();
    // Read after both threads have ended, so the order is complete.
    const std::vector<std::string> calls = tunnel_.Calls();
    // The connect's last step reads the adapter's index; the question's first asks the service.
    const auto published = std::find(calls.begin(), calls.end(), "index");
    ASSERT_NE(published, calls.end());
    // This connect gets its handshake on the first read and needs no query of its own, so a query
    // before this point could only come from a question that did not wait.
    EXPECT_EQ(std::count(calls.begin(), published, "query"), 0);
    EXPECT_EQ(std::count(published, calls.end(), "query"), 1);
  });
}

}  // namespace
}  // namespace kivovpn::wireguard
