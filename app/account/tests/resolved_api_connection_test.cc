// The resolved connection on real TLS servers on loopback addresses and virtual time: the
// privileged side's addresses (scripted, or through the real channel), the walk over them, the
// address cache and its generations, and the one-time recovery of TLS trust.
#include "app/account/resolved_api_connection.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/account/api_exception.h"
#include "app/account/curl_event_loop.h"
#include "app/account/testing/silent_listener.h"
#include "app/account/testing/sized_certificate.h"
#include "app/account/testing/tls_test_server.h"
#include "app/account/windows_tls_trust.h"
#include "app/bridges/wireguard_bridge.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/completion.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "tools/test_pki/test_chain_pki.h"
#include "windows/runner/client/host/testing/recording_window.h"
#include "windows/runner/client/tls_trust/tls_trust_channel.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::app {
namespace {

using test_pki::AuthorityTemplate;
using test_pki::IssueCertificate;
using test_pki::ServerTemplate;
using test_pki::TestCertificate;
using testing::RunTask;
using testing::ServerBehaviour;
using testing::SilentListener;
using testing::TlsTestServer;
using testing::TurnLoopUntil;
using namespace std::chrono_literals;

constexpr char kHost[] = "api.kivo.test";

// Members are initialized in the order they are declared and each leaf is signed by an authority
// above it, so the authorities must stay ahead of their leaves.
struct Pki {
  TestCertificate root = IssueCertificate(AuthorityTemplate("Kivo Test Root"), nullptr);
  // The authority only Windows knows.
  TestCertificate windows_root = IssueCertificate(AuthorityTemplate("Windows Only Root"), nullptr);
  // A proper authority that signed none of the leaves here: as an anchor it can be installed, yet
  // completes no chain.
  TestCertificate other_root = IssueCertificate(AuthorityTemplate("Unrelated Root"), nullptr);
  TestCertificate server = IssueCertificate(ServerTemplate(kHost), &root);
  // For tests whose origin is localhost, a name the system can resolve by itself; the certificate
  // has to carry that same name.
  TestCertificate localhost = IssueCertificate(ServerTemplate("localhost"), &root);
  // Carries the same host name as server, so a handshake with it fails over the issuer and not
  // over the name.
  TestCertificate windows_server = IssueCertificate(ServerTemplate(kHost), &windows_root);
};

// Built on the first call and kept until the process ends, so the tests of one run share the same
// keys and certificates.
Pki& SharedPki() {
  static Pki* pki = new Pki();
  return *pki;
}

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One answer of a scripted hook: given at once, or held until the test completes it.
template <typename T>
struct HeldAnswer {
  // Completed last, after value or failure is written, so a waiter finds the outcome in place
  // whenever it resumes.
  Completion done;
  T value{};
  std::exception_ptr failure;

  void Give(T given) {
    value = std::move(given);
    done.Complete();
  }
  void Throw(std::exception_ptr given) {
    failure = std::move(given);
    done.Complete();
  }
};

template <typename T>
QCoro::Task<T> Answer(std::shared_ptr<HeldAnswer<T>> answer) {
  // The coroutine holds its own share of the answer, so it can still finish after the script that
  // handed it out was replaced. An answer completed beforehand takes the same path.
  co_await answer->done.Wait();
  if (answer->failure) std::rethrow_exception(answer->failure);
  T value = answer->value;
  co_return value;
}

// The privileged side's resolver as the test scripts it: held answers first, in order, then
// `answer` (or `failure`) at once.
struct ScriptedResolver {
  std::vector<std::string> answer;
  std::exception_ptr failure;
  // Each entry serves one call; once the queue is empty, calls are answered at once again.
  std::deque<std::shared_ptr<HeldAnswer<std::vector<std::string>>>> held;
  int calls = 0;

  // The queue and the test share the answer: the hook hands it to the next call, and the test
  // decides when that call ends.
  std::shared_ptr<HeldAnswer<std::vector<std::string>>> Hold() {
    held.push_back(std::make_shared<HeldAnswer<std::vector<std::string>>>());
    return held.back();
  }
  ApiAddressResolver Hook() {
    // The hook points at this object, so the object must outlive the connector. Assigning a fresh
    // ScriptedResolver to it is fine: the address stays the same and the hook reads the new
    // script.
    return [this] {
      ++calls;
      if (!held.empty()) {
        // Copied out before the pop, which drops the queue's own share.
        auto next = held.front();
        held.pop_front();
        return Answer(next);
      }
      auto now = std::make_shared<HeldAnswer<std::vector<std::string>>>();
      // A failure takes precedence over the answer. With neither set, the call gets an empty list,
      // which the connector treats as a case of its own.
      if (failure) {
        now->Throw(failure);
      } else {
        now->Give(answer);
      }
      return Answer(now);
    };
  }
};

using Anchor = std::optional<std::vector<uint8_t>>;

struct ScriptedVerifier {
  // Left unset, it stands for a certificate that Windows does not trust, which differs from an
  // anchor that is present but empty.
  Anchor anchor;
  std::exception_ptr failure;
  // Used for one call and then cleared by the exchange in Hook. A second, unwanted call would be
  // answered at once and show up in calls.
  std::shared_ptr<HeldAnswer<Anchor>> held;
  std::vector<std::pair<std::vector<uint8_t>, std::string>> calls;

  ApiCertificateVerifier Hook() {
    return [this](std::vector<uint8_t> der, std::string host) {
      // Recorded before the answer is chosen, so a test can wait for the call to arrive while its
      // answer is still held.
      calls.emplace_back(std::move(der), std::move(host));
      if (held) return Answer(std::exchange(held, nullptr));
      auto now = std::make_shared<HeldAnswer<Anchor>>();
      if (failure) {
        now->Throw(failure);
      } else {
        now->Give(anchor);
      }
      return Answer(now);
    };
  }
};

// A task started now whose end the test looks at later.
template <typename T>
struct Running {
  // Set last in Collect, so once a test sees it true, either value or failure is in place.
  bool done = false;
  std::optional<T> value;
  std::exception_ptr failure;
};

// Turns the end of a task into plain state that a test can poll. StartOpen drops the returned
// task, so the outcome lives in running, which the coroutine and the test share.
template <typename T>
QCoro::Task<> Collect(QCoro::Task<T> task, std::shared_ptr<Running<T>> running) {
  try {
    running->value.emplace(co_await std::move(task));
  } catch (...) {
    // Nothing awaits this coroutine, so an exception leaving it would reach no test; it is stored
    // whatever its type.
    running->failure = std::current_exception();
  }
  running->done = true;
}

// Needs a failure that is set, since rethrowing an empty pointer is undefined. In the assertions
// that stream it as their message, it runs just when the failure is there.
std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
}

// Gives each test a fresh certificate bundle, virtual time, scripted hooks and a trace. Network
// traffic is real and needs the event loop to turn, while timeouts move just when a test advances
// timers_. The usual path is Serve, then a resolver answer, then Connector, then one of the Open
// helpers.
class ResolvedApiConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireCoreApplication();
    // The process id and the test name keep test processes that run side by side out of each
    // other's folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("resolved_api_connection_test_" + std::to_string(QCoreApplication::applicationPid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    bundle_ = folder_ / "roots.pem";
    // The bundle holds root alone. That makes a leaf signed by windows_root an unknown issuer,
    // which the trust recovery tests rely on.
    test_pki::WriteBundle(bundle_, {&SharedPki().root});
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : DiagnosticLog::RecentLines()) std::cerr << line << "\n";
    }
    // The connector goes first, while its hooks' targets and the loop still exist. Then the work
    // it left on the loop runs out, and the folder with its bundle is removed last.
    connector_.reset();
    testing::SettleLoop();
    std::filesystem::remove_all(folder_);
  }

  std::unique_ptr<TlsTestServer> Serve(const TestCertificate& leaf) {
    // The server presents the leaf without its authority, so the client has to know the issuer
    // from its own roots or from a recovered anchor.
    auto server = std::make_unique<TlsTestServer>(
        leaf.key.get(), std::vector<X509*>{leaf.certificate.get()});
    server->SetScript({ServerBehaviour::kReply, Reply(200, "ok")});
    return server;
  }

  // Replaces the previous connector. The new one starts with an empty address cache and no
  // recovered trust, which is why table tests call this once for each case. Without a verifier the
  // trust hook is an empty function.
  ResolvedApiConnector& Connector(const std::string& origin, bool with_verifier = true) {
    connector_ = std::make_unique<ResolvedApiConnector>(
        loop_, timers_, clock_, ResolvedApiConnectorSettings{origin, bundle_}, resolver_.Hook(),
        with_verifier ? verifier_.Hook() : ApiCertificateVerifier{});
    return *connector_;
  }

  static std::string Origin(uint16_t port, const std::string& host = kHost) {
    return "https://" + host + ":" + std::to_string(port);
  }

  static ApiTransferRequest Get(const std::string& origin) {
    ApiTransferRequest request;
    request.method = "GET";
    request.url = origin + "/v1/locations";
    return request;
  }

  // Starts a connection and returns while it may still be pending; the test then turns the loop or
  // advances time. Ids rise by one from 1, and some log checks depend on them.
  std::shared_ptr<Running<std::unique_ptr<ApiTransfer>>> StartOpen(
      const std::string& origin, CancelSignal cancel = {}) {
    auto running = std::make_shared<Running<std::unique_ptr<ApiTransfer>>>();
    Collect(connector_->Open(Get(origin), ++request_id_, std::move(cancel)), running);
    return running;
  }

  // Opens and reads the reply's status.
  int OpenAndGetStatus(const std::string& origin) {
    // The transfer is held in a local because its headers are read from it in a second task.
    std::unique_ptr<ApiTransfer> transfer =
        RunTask(connector_->Open(Get(origin), ++request_id_, CancelSignal()));
    return RunTask(transfer->Headers()).status;
  }

  std::exception_ptr OpenFailure(const std::string& origin, CancelSignal cancel = {}) {
    auto running = StartOpen(origin, std::move(cancel));
    // EXPECT is used because a function that returns a value cannot contain a fatal ASSERT.
    EXPECT_TRUE(TurnLoopUntil([&] { return running->done; }));
    EXPECT_TRUE(running->failure) << "the connection opened";
    return running->failure;
  }

  int Count(std::string_view event) const {
    // The trailing space makes the whole event name match: asking for "tls" would not count
    // "tls_started".
    const std::string prefix = "api_transport " + std::string(event) + " ";
    return static_cast<int>(std::count_if(trace_.events().begin(), trace_.events().end(),
                                          [&](const std::string& e) { return e.starts_with(prefix); }));
  }

  // The transport's trace lines of `event`, without their time.
  static std::vector<std::string> Lines(std::string_view event) {
    std::vector<std::string> found;
    const std::string marker = " area=api_transport event=" + std::string(event);
    for (const std::string& line : DiagnosticLog::RecentLines()) {
      const size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + marker.size());
      // The same whole-name rule as in Count, except that the event may also end the line.
      if (!rest.empty() && rest.front() != ' ') continue;
      // Skips the space at the front of the marker, so the kept text begins with
      // "area=api_transport".
      found.push_back(line.substr(at + 1));
    }
    return found;
  }

  testing::RecordedTrace trace_;
  std::filesystem::path folder_;
  std::filesystem::path bundle_;
  testing::VirtualClock clock_;
  // Takes a reference to the clock, so clock_ must be declared before it. Advancing the timers
  // also moves this clock, which the tests read to measure how long something took.
  testing::VirtualTimerService timers_{clock_};
  CurlEventLoop loop_;
  ScriptedResolver resolver_;
  ScriptedVerifier verifier_;
  // Declared after the loop, timers and scripts it uses, so it would also be destroyed before
  // them.
  std::unique_ptr<ResolvedApiConnector> connector_;
  int64_t request_id_ = 0;
};

bool Contains(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST_F(ResolvedApiConnectorTest, ARefusedAndASilentAddressAreWalkedPastWithinTheBudget) {
  auto server = Serve(SharedPki().server);
  // Uses the server's port, because one origin has one port for whichever address is tried.
  const SilentListener silent("127.0.0.2", server->port());
  // The repeated address is one candidate.
  resolver_.answer = {"127.0.0.3", "127.0.0.3", "127.0.0.2", "127.0.0.1"};
  Connector(Origin(server->port()));

  auto running = StartOpen(Origin(server->port()));
  // The refused address fails before TLS, so the first handshake to start is the one with the
  // silent address.
  ASSERT_TRUE(TurnLoopUntil([&] { return Count("tls_started") == 1; }));
  EXPECT_FALSE(running->done);
  // The silent address uses its 10 s handshake limit; the connection has no cap of its own, so
  // the last address is still tried.
  timers_.Advance(kTlsHandshakeLimit);
  ASSERT_TRUE(TurnLoopUntil([&] { return running->done; }));
  ASSERT_FALSE(running->failure) << MessageOf(running->failure);
  // The whole virtual time went to the silent address; the refusal and the final success took
  // none.
  EXPECT_EQ(clock_.MonotonicMilliseconds(), 10000);
  EXPECT_EQ(RunTask((*running->value)->Headers()).status, 200);

  EXPECT_EQ(Count("tcp_started"), 3);
  const std::vector<std::string> failed = Lines("attempt_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].find("stage=tcp_connect"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("attempt=1 family=ipv4"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1].find("stage=tls_handshake"), std::string::npos) << failed[1];
  EXPECT_NE(failed[1].find("duration_ms=10000"), std::string::npos) << failed[1];
  EXPECT_NE(failed[1].find("attempt=2 family=ipv4"), std::string::npos) << failed[1];
  EXPECT_TRUE(Contains(Lines("tls_completed"), "attempt=3 family=ipv4"));
  // Four answers came in, but the repeated one was dropped before the count was logged.
  EXPECT_TRUE(Contains(Lines("resolution_completed"), "count=3"));
  EXPECT_EQ(Count("connection_failed"), 0);
  EXPECT_EQ(resolver_.calls, 1);
}

TEST_F(ResolvedApiConnectorTest, ConcurrentConnectionsShareOneResolutionKeptFor30Seconds) {
  auto server = Serve(SharedPki().server);
  const std::string origin = Origin(server->port());
  Connector(origin);
  // Holding the answer keeps the resolution pending, so the second connection meets it in flight
  // and not finished.
  auto held = resolver_.Hold();
  auto first = StartOpen(origin);
  auto second = StartOpen(origin);
  // Joining a pending resolution is logged as a cache hit, before there is an address to share.
  ASSERT_TRUE(TurnLoopUntil([&] { return Count("resolver_cache_hit") == 1; }));
  EXPECT_EQ(resolver_.calls, 1);
  held->Give({"127.0.0.1"});
  ASSERT_TRUE(TurnLoopUntil([&] { return first->done && second->done; }));
  ASSERT_FALSE(first->failure) << MessageOf(first->failure);
  ASSERT_FALSE(second->failure) << MessageOf(second->failure);
  EXPECT_EQ(RunTask((*first->value)->Headers()).status, 200);
  EXPECT_EQ(RunTask((*second->value)->Headers()).status, 200);

  resolver_.answer = {"127.0.0.1"};
  // No virtual time has passed since the answer arrived, so this stops exactly 1 ms before the
  // addresses expire.
  timers_.Advance(kAddressCacheLifetime - 1ms);
  EXPECT_EQ(OpenAndGetStatus(origin), 200);
  EXPECT_EQ(resolver_.calls, 1);
  EXPECT_EQ(Count("resolver_cache_hit"), 2);
  // The age now equals the lifetime, and that already counts as expired: the resolver is asked a
  // second time.
  timers_.Advance(1ms);
  EXPECT_EQ(OpenAndGetStatus(origin), 200);
  EXPECT_EQ(resolver_.calls, 2);
  EXPECT_EQ(Count("native_resolution_completed"), 2);
}

TEST_F(ResolvedApiConnectorTest, AnEmptyListConnectsToTheHostNameOnceAndIsNotKept) {
  // The resolver script stays untouched and gives an empty list, so the system has to resolve the
  // name. That takes an origin and a certificate for localhost.
  auto server = Serve(SharedPki().localhost);
  const std::string origin = Origin(server->port(), "localhost");
  Connector(origin);
  EXPECT_EQ(OpenAndGetStatus(origin), 200);
  EXPECT_EQ(Count("tcp_started"), 1);
  EXPECT_TRUE(Contains(Lines("tcp_started"), "stage=system_dns_and_tcp"));
  EXPECT_TRUE(Contains(Lines("tcp_started"), "attempt=1 family=system"));
  EXPECT_TRUE(Contains(Lines("resolution_completed"), "count=0"));
  // The next connection asks the privileged side again.
  EXPECT_EQ(OpenAndGetStatus(origin), 200);
  // Had the empty list been cached, the second connection would have been a hit and the count
  // would still be 1.
  EXPECT_EQ(resolver_.calls, 2);
  EXPECT_EQ(Count("resolver_cache_hit"), 0);
}

TEST_F(ResolvedApiConnectorTest, EachResolverFailureIsUnavailableWithItsCauseAndEmptiesTheCache) {
  struct Case {
    std::string name;
    std::vector<std::string> answer;
    std::exception_ptr failure;
    bool never_answers;
    std::string cause;
    std::optional<int64_t> windows_error;
  };
  std::vector<std::string> seventeen;
  // Each entry is a valid address, so the number of entries is the one thing that can be refused.
  for (int i = 1; i <= 17; ++i) seventeen.push_back("127.0.0." + std::to_string(i));
  // The connector passes on some channel codes as the cause and maps others, such as
  // something_else, to native_operation_failed. A Windows error is kept if it fits in 32 unsigned
  // bits: 4294967295, the largest such value, stays, and -1 is dropped while its code remains.
  const std::vector<Case> cases = {
      {"the desktop client's code with its Windows error", {},
       std::make_exception_ptr(ChannelError(
           "broker_busy", "Busy.",
           codec::TypedValueMap{{"win32_error", int64_t{4294967295}}})),
       false, "broker_busy", 4294967295},
      {"a Windows error out of range", {},
       std::make_exception_ptr(ChannelError(
           "api_bootstrap_unavailable", "No.", codec::TypedValueMap{{"win32_error", int64_t{-1}}})),
       false, "api_bootstrap_unavailable", std::nullopt},
      {"another channel code", {},
       std::make_exception_ptr(ChannelError("something_else", "No.")), false,
       "native_operation_failed", std::nullopt},
      {"no handler", {}, std::make_exception_ptr(MissingChannelHandler("c", "resolveApiAddresses")),
       false, "native_bridge_unavailable", std::nullopt},
      {"a malformed answer", {}, std::make_exception_ptr(TypeError("Not a list.")), false,
       "api_resolver_invalid_response", std::nullopt},
      {"seventeen addresses", seventeen, nullptr, false, "api_resolver_invalid_response",
       std::nullopt},
      {"an entry that is no address", {"127.0.0.1", "api.kivo.test"}, nullptr, false,
       "api_resolver_invalid_response", std::nullopt},
      {"no answer within 20 s", {}, nullptr, true, "network_timeout", std::nullopt},
      {"anything else", {}, std::make_exception_ptr(std::runtime_error("boom")), false,
       "native_operation_failed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    resolver_ = ScriptedResolver{};
    resolver_.answer = c.answer;
    resolver_.failure = c.failure;
    const auto never = c.never_answers ? resolver_.Hold() : nullptr;
    // No server is needed on this port, because resolution fails before an address could be tried.
    ResolvedApiConnector& connector = Connector(Origin(1));
    auto running = StartOpen(Origin(1));
    if (c.never_answers) {
      ASSERT_TRUE(TurnLoopUntil([&] { return Count("native_resolution_started") == 1; }));
      // One millisecond before the limit the connection must still be waiting; the next one ends
      // it.
      timers_.Advance(kNativeResolutionLimit - 1ms);
      EXPECT_FALSE(running->done);
      timers_.Advance(1ms);
    }
    ASSERT_TRUE(TurnLoopUntil([&] { return running->done; }));
    try {
      std::rethrow_exception(running->failure);
    } catch (const ApiException& error) {
      EXPECT_EQ(error.status_code(), 503);
      // The status and error code are the same for every case; the cases differ in the local
      // diagnostic code and the Windows error.
      EXPECT_EQ(error.error_code(), kApiResolutionUnavailable);
      EXPECT_EQ(error.local_diagnostic_code(), c.cause);
      EXPECT_EQ(error.diagnostic_windows_error(), c.windows_error);
    } catch (...) {
      ADD_FAILURE() << "not an ApiException: " << MessageOf(running->failure);
    }
    // An answer after the time-out changes nothing.
    if (never) never->Give({"127.0.0.1"});
    EXPECT_EQ(Count("native_resolution_failed"), 1);
    EXPECT_TRUE(Contains(Lines("connection_failed"), "stage=resolution"));
    EXPECT_EQ(Count("tcp_started"), 0);
    // The failure emptied the cache: the next connection resolves again.
    resolver_.failure = std::make_exception_ptr(MissingChannelHandler("c", "m"));
    // Drops what an earlier case step may have left queued, so the next call is answered by the
    // failure set above.
    resolver_.held.clear();
    const int calls = resolver_.calls;
    EXPECT_TRUE(OpenFailure(Origin(1)));
    EXPECT_EQ(resolver_.calls, calls + 1);
    // Both failed connections emptied the cache of this new connector, and emptying it raises the
    // generation.
    EXPECT_GE(connector.resolver_generation(), 2);
  }
}

// A resolution can outlive the cache it was started for. Its late end must neither store its
// result in the newer cache nor empty that cache, as a failure of the current generation would.
TEST_F(ResolvedApiConnectorTest, AnAnswerOfAnOlderGenerationLeavesTheNewCacheAlone) {
  auto server = Serve(SharedPki().localhost);
  const std::string origin = Origin(server->port(), "localhost");
  struct Case {
    std::string name;
    bool fails;
  };
  for (const Case& c : {Case{"a late failure", true}, Case{"a late empty list", false}}) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    resolver_ = ScriptedResolver{};
    ResolvedApiConnector& connector = Connector(origin);
    // The first call stays open through the whole case; the second is answered at once from
    // resolver_.answer.
    auto late = resolver_.Hold();
    CancelSignal give_up;
    auto abandoned = StartOpen(origin, give_up);
    ASSERT_TRUE(TurnLoopUntil([&] { return resolver_.calls == 1; }));
    // Starts a new generation while the first resolution is still pending, so the connection below
    // starts its own and does not join the old one.
    connector.InvalidateBootstrapCache();
    // The signal was passed by value, and firing the test's copy reaches the connection, so copies
    // share their state.
    give_up.Fire();
    ASSERT_TRUE(TurnLoopUntil([&] { return abandoned->done; }));
    EXPECT_EQ(MessageOf(abandoned->failure), "API connection cancelled.");

    resolver_.answer = {"127.0.0.1"};
    EXPECT_EQ(OpenAndGetStatus(origin), 200);
    EXPECT_EQ(resolver_.calls, 2);
    // Read after the new addresses are cached, so a later change could come just from the late
    // answer.
    const int64_t generation = connector.resolver_generation();

    if (c.fails) {
      late->Throw(std::make_exception_ptr(ChannelError("broker_busy", "Busy.")));
    } else {
      late->Give({});
    }
    // One event belongs to the newer resolution, which completed, and one to the late answer,
    // which fails or completes depending on the case; the sum covers both.
    ASSERT_TRUE(TurnLoopUntil([&] {
      return Count("native_resolution_failed") + Count("native_resolution_completed") == 2;
    }));
    // Lets follow-up work of the late answer run, so the checks below do not pass merely because
    // it has not happened yet.
    testing::SettleLoop();
    EXPECT_EQ(connector.resolver_generation(), generation);
    EXPECT_EQ(OpenAndGetStatus(origin), 200);
    // The last connection was served from the cache, so the late answer did not empty it.
    EXPECT_EQ(resolver_.calls, 2);
  }
}

// The bundle does not know the issuer, so attempt 1 fails in the handshake. The verifier then
// supplies the missing authority, and attempt 2 goes to the same address with the extended trust.
TEST_F(ResolvedApiConnectorTest, AnUnknownIssuerIsRecoveredOnceAndTheTrustKeptForLaterConnections) {
  auto server = Serve(SharedPki().windows_server);
  const std::string origin = Origin(server->port());
  resolver_.answer = {"127.0.0.1"};
  verifier_.anchor = SharedPki().windows_root.der;
  ResolvedApiConnector& connector = Connector(origin);
  EXPECT_EQ(connector.trusted_store(), nullptr);

  EXPECT_EQ(OpenAndGetStatus(origin), 200);
  ASSERT_EQ(verifier_.calls.size(), 1u);
  // The verifier receives exactly the certificate the server presented, together with the host
  // name of the origin.
  EXPECT_EQ(verifier_.calls[0].first, SharedPki().windows_server.der);
  EXPECT_EQ(verifier_.calls[0].second, kHost);
  EXPECT_NE(connector.trusted_store(), nullptr);
  EXPECT_TRUE(Contains(Lines("attempt_failed"), "stage=tls_handshake"));
  EXPECT_TRUE(Contains(Lines("attempt_failed"), "request_id=1 attempt=1 family=ipv4"));
  EXPECT_EQ(Count("windows_trust_started"), 1);
  EXPECT_EQ(Count("windows_trust_completed"), 1);
  // The retry is logged under the number of the attempt that failed; the new handshake then counts
  // as attempt 2.
  EXPECT_TRUE(Contains(Lines("tls_retry_started"), "attempt=1 family=ipv4"));
  EXPECT_TRUE(Contains(Lines("tls_completed"), "attempt=2 family=ipv4"));

  trace_.Clear();
  EXPECT_EQ(OpenAndGetStatus(origin), 200);
  // The second connection uses the stored trust from its first handshake on, so neither the
  // failure nor the check is repeated.
  EXPECT_EQ(verifier_.calls.size(), 1u);
  EXPECT_EQ(Count("attempt_failed"), 0);
  EXPECT_EQ(Count("tls_started"), 1);
}

TEST_F(ResolvedApiConnectorTest, ARecoveryThatDoesNotHelpMovesOnWithoutAnother) {
  struct Case {
    std::string name;
    bool with_verifier;
    Anchor anchor;
    std::exception_ptr failure;
    std::string trust_event;  // empty: no recovery at all
    // With 2, the first address fails and the walk goes on to the second. With 3, the first
    // address is tried once more in between with the new anchor.
    int attempts;
  };
  // No anchor means that Windows rejected the certificate, while an anchor that is empty or cannot
  // be read counts as a failed check. The unrelated root is a readable certificate, so it is
  // installed and earns a retry, which then fails without starting a second recovery.
  const std::vector<Case> cases = {
      {"an anchor that does not complete the chain", true, SharedPki().other_root.der, nullptr,
       "windows_trust_completed", 3},
      {"Windows does not trust it", true, std::nullopt, nullptr, "windows_trust_rejected", 2},
      {"the check fails", true, std::nullopt,
       std::make_exception_ptr(ChannelError("native_operation_failed", "No.")),
       "windows_trust_failed", 2},
      {"an empty anchor", true, std::vector<uint8_t>{}, nullptr, "windows_trust_failed", 2},
      {"an anchor that is no certificate", true, std::vector<uint8_t>{0x30, 0x03, 1, 2, 3}, nullptr,
       "windows_trust_failed", 2},
      {"no trust hook", false, std::nullopt, nullptr, "", 2},
  };
  auto server = Serve(SharedPki().windows_server);
  const std::string origin = Origin(server->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    verifier_ = ScriptedVerifier{};
    verifier_.anchor = c.anchor;
    verifier_.failure = c.failure;
    // The second address refuses: the connection ends with its failure.
    resolver_.answer = {"127.0.0.1", "127.0.0.4"};
    Connector(origin, c.with_verifier);
    const std::exception_ptr failure = OpenFailure(origin);
    try {
      std::rethrow_exception(failure);
    } catch (const TransportFailure& last) {
      // The error reported is that of the last address, a refused connection, and not the earlier
      // certificate failure.
      EXPECT_EQ(last.kind(), FailureKind::kSocket) << last.message();
      EXPECT_EQ(last.os_error(), platform::kErrorConnectionRefused);
    } catch (...) {
      ADD_FAILURE() << MessageOf(failure);
    }
    EXPECT_EQ(Count("tcp_started"), c.attempts);
    EXPECT_EQ(verifier_.calls.size(), c.trust_event.empty() ? 0u : 1u);
    EXPECT_EQ(Count("windows_trust_started"), c.trust_event.empty() ? 0 : 1);
    if (!c.trust_event.empty()) {
      EXPECT_EQ(Count(c.trust_event), 1);
    }
    EXPECT_EQ(Count("tls_retry_started"), c.attempts == 3 ? 1 : 0);
    EXPECT_TRUE(Contains(Lines("connection_failed"), "stage=tcp_connect"));
    // The store is set once an anchor could be installed, even though this one did not complete
    // the chain.
    EXPECT_EQ(connector_->trusted_store() != nullptr, c.attempts == 3);
  }
}

// The check with Windows is shared work, so a connection that gives up stops its own wait but not
// the check. The answer still arrives later and helps the next connection.
TEST_F(ResolvedApiConnectorTest, AConnectionStopsWaitingForARecoveryThatStillInstallsItsTrust) {
  struct Case {
    std::string name;
    bool cancel;  // else the 10 s wait runs out
    std::string message;
  };
  auto server = Serve(SharedPki().windows_server);
  const std::string origin = Origin(server->port());
  for (const Case& c : {Case{"cancelled", true, "API connection cancelled."},
                        Case{"the wait runs out", false, "The TLS trust recovery timed out."}}) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    verifier_ = ScriptedVerifier{};
    auto windows = std::make_shared<HeldAnswer<Anchor>>();
    verifier_.held = windows;
    // The second address is there to show that it is not tried: a wait that ends this way ends the
    // whole connection, unlike a failed recovery.
    resolver_.answer = {"127.0.0.1", "127.0.0.4"};
    ResolvedApiConnector& connector = Connector(origin);
    CancelSignal cancel;
    auto running = StartOpen(origin, cancel);
    ASSERT_TRUE(TurnLoopUntil([&] { return verifier_.calls.size() == 1; }));
    // Both cases share one clock, which is not reset between them, so the time is measured as a
    // difference.
    const int64_t before = clock_.MonotonicMilliseconds();
    if (c.cancel) {
      cancel.Fire();
    } else {
      timers_.Advance(kTrustRecoveryWait - 1ms);
      EXPECT_FALSE(running->done);
      timers_.Advance(1ms);
    }
    ASSERT_TRUE(TurnLoopUntil([&] { return running->done; }));
    EXPECT_EQ(clock_.MonotonicMilliseconds() - before, c.cancel ? 0 : 10000);
    EXPECT_EQ(MessageOf(running->failure), c.message);
    // The whole connection ended: the next address was not tried.
    EXPECT_EQ(Count("tcp_started"), 1);
    EXPECT_EQ(Count("connection_failed"), 1);

    // The connection that asked is already gone; the answer is still installed in the connector.
    windows->Give(SharedPki().windows_root.der);
    ASSERT_TRUE(TurnLoopUntil([&] { return connector.trusted_store() != nullptr; }));
    EXPECT_EQ(OpenAndGetStatus(origin), 200);
    // The new connection trusted the server without asking again, so the count stays at the one
    // earlier call.
    EXPECT_EQ(verifier_.calls.size(), 1u);
  }
}

TEST_F(ResolvedApiConnectorTest, ACancelEndsTheConnectionAtOnceAndEmptiesTheCache) {
  struct Case {
    std::string name;
    bool during_resolution;  // else during the TLS handshake
    std::string stage;
  };
  auto server = Serve(SharedPki().server);
  // The server takes the connection but does not answer the handshake, which keeps the second case
  // there until the cancel.
  server->SetScript({ServerBehaviour::kSilent, {}});
  const std::string origin = Origin(server->port());
  for (const Case& c : {Case{"while resolving", true, "stage=resolution"},
                        Case{"during the handshake", false, "stage=tls_handshake"}}) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    resolver_ = ScriptedResolver{};
    resolver_.answer = {"127.0.0.1"};
    const auto held = c.during_resolution ? resolver_.Hold() : nullptr;
    ResolvedApiConnector& connector = Connector(origin);
    CancelSignal cancel;
    auto running = StartOpen(origin, cancel);
    // Cancels at a known point: while the resolver is being asked, or once a handshake has begun.
    ASSERT_TRUE(TurnLoopUntil([&] {
      return c.during_resolution ? resolver_.calls == 1 : Count("tls_started") == 1;
    }));
    const int64_t generation = connector.resolver_generation();
    cancel.Fire();
    // Checked before the loop turns again: firing the signal removes the curl transfer within the
    // call itself.
    EXPECT_EQ(loop_.transfer_count(), 0u);
    ASSERT_TRUE(TurnLoopUntil([&] { return running->done; }));
    EXPECT_EQ(MessageOf(running->failure), "API connection cancelled.");
    EXPECT_TRUE(Contains(Lines("connection_failed"), c.stage));
    // A cancelled connection raises the generation by one, so the next one resolves afresh.
    EXPECT_EQ(connector.resolver_generation(), generation + 1);
    // The connection ended through the signal and not through a timeout, since virtual time has
    // not moved.
    EXPECT_EQ(clock_.MonotonicMilliseconds(), 0);
    if (held) {
      // The shared resolution was not cancelled: it ends by itself, into an older generation.
      held->Give({"127.0.0.1"});
      ASSERT_TRUE(TurnLoopUntil([&] { return Count("native_resolution_completed") == 1; }));
      EXPECT_EQ(connector.resolver_generation(), generation + 1);
    }
  }
  server->Release();
}

TEST_F(ResolvedApiConnectorTest, OnlyACertificateOfAtMost65536BytesIsTakenToWindows) {
  // The largest accepted size and one byte more, to fix the limit on both sides.
  for (const size_t size : {kMaxCapturedCertificateBytes, kMaxCapturedCertificateBytes + 1}) {
    SCOPED_TRACE(size);
    trace_.Clear();
    verifier_ = ScriptedVerifier{};
    verifier_.anchor = SharedPki().windows_root.der;
    // Both leaves have an issuer that the verifier could supply, so size alone decides whether the
    // check is made.
    const TestCertificate leaf = testing::CertificateOfSize(size, kHost, SharedPki().windows_root);
    auto server = Serve(leaf);
    const std::string origin = Origin(server->port());
    resolver_.answer = {"127.0.0.1"};
    Connector(origin);
    if (size <= kMaxCapturedCertificateBytes) {
      EXPECT_EQ(OpenAndGetStatus(origin), 200);
      ASSERT_EQ(verifier_.calls.size(), 1u);
      EXPECT_EQ(verifier_.calls[0].first, leaf.der);
    } else {
      const std::exception_ptr failure = OpenFailure(origin);
      // Without a recovery the single address has nothing left to try, and its own handshake error
      // is what the caller gets.
      EXPECT_EQ(MessageOf(failure), "CERTIFICATE_VERIFY_FAILED: unable to get local issuer certificate");
      EXPECT_TRUE(verifier_.calls.empty());
      EXPECT_EQ(Count("windows_trust_started"), 0);
    }
  }
}

TEST_F(ResolvedApiConnectorTest, ConcurrentConnectionsShareOneRecovery) {
  auto server = Serve(SharedPki().windows_server);
  const std::string origin = Origin(server->port());
  resolver_.answer = {"127.0.0.1"};
  auto windows = std::make_shared<HeldAnswer<Anchor>>();
  // Holds the one check open while both connections fail their handshake, so the second has the
  // chance to join it.
  verifier_.held = windows;
  ResolvedApiConnector& connector = Connector(origin);
  auto first = StartOpen(origin);
  auto second = StartOpen(origin);
  ASSERT_TRUE(TurnLoopUntil([&] { return Count("attempt_failed") == 2; }));
  // Gives a wrongly started second check time to reach the verifier before the calls are counted.
  testing::SettleLoop();
  EXPECT_EQ(verifier_.calls.size(), 1u);
  windows->Give(SharedPki().windows_root.der);
  ASSERT_TRUE(TurnLoopUntil([&] { return first->done && second->done; }));
  ASSERT_FALSE(first->failure) << MessageOf(first->failure);
  ASSERT_FALSE(second->failure) << MessageOf(second->failure);
  EXPECT_EQ(RunTask((*first->value)->Headers()).status, 200);
  EXPECT_EQ(RunTask((*second->value)->Headers()).status, 200);
  EXPECT_EQ(Count("windows_trust_started"), 1);
  // The check is shared, but each connection makes its own retry with the anchor that came back.
  EXPECT_EQ(Count("tls_retry_started"), 2);
  EXPECT_NE(connector.trusted_store(), nullptr);
}

TEST_F(ResolvedApiConnectorTest, ARequestForAnotherOriginIsRefusedBeforeAnythingStarts) {
  Connector("https://api.kivo.test:8443");
  ApiTransferRequest pinned = Get("https://api.kivo.test:8443");
  // Has the right origin but already names an address; choosing the address is the connector's
  // part, so this request is refused too.
  pinned.address = "127.0.0.1";
  // Against https, api.kivo.test and 8443, the others differ in port, in having no port, in
  // scheme, in host, or are no URL at all.
  const std::vector<ApiTransferRequest> requests = {
      Get("https://api.kivo.test:8444"), Get("https://api.kivo.test"),
      Get("http://api.kivo.test:8443"),  Get("https://other.kivo.test:8443"),
      Get("not a url"),                  pinned,
  };
  for (const ApiTransferRequest& request : requests) {
    SCOPED_TRACE(request.url);
    try {
      RunTask(connector_->Open(request, 1, CancelSignal()));
      ADD_FAILURE() << "opened";
    } catch (const ApiException& error) {
      EXPECT_EQ(error.status_code(), 502);
      EXPECT_EQ(error.error_code(), kApiTransportUnsupported);
    }
  }
  // The refusal comes before the resolver is asked and before the transport logs an event.
  EXPECT_EQ(resolver_.calls, 0);
  EXPECT_TRUE(trace_.events().empty());
}

TEST_F(ResolvedApiConnectorTest, TheClientsOwnBridgeResolvesThroughTheChannel) {
  engine::MessengerPair pair;
  ChannelClient channels(pair.app());
  testing::ScriptedChannelEnd wireguard_end(pair, kWireGuardChannel);
  WireGuardBridge bridge(channels);
  auto server = Serve(SharedPki().server);
  const std::string origin = Origin(server->port());
  connector_ = std::make_unique<ResolvedApiConnector>(
      loop_, timers_, clock_, ResolvedApiConnectorSettings{origin, bundle_},
      [&bridge] { return bridge.ResolveApiAddresses(); }, ApiCertificateVerifier{});

  wireguard_end.Script("resolveApiAddresses",
                       testing::ScriptedAnswer::Error("service_unavailable", "Stopped.",
                                                      codec::TypedValueMap{{"win32_error", 1062}}));
  try {
    // The code and the Windows error cross the channel and the bridge and come out in the
    // exception unchanged.
    std::rethrow_exception(OpenFailure(origin));
  } catch (const ApiException& error) {
    EXPECT_EQ(error.local_diagnostic_code(), "service_unavailable");
    EXPECT_EQ(error.diagnostic_windows_error(), 1062);
  }

  // The second entry is an IPv4 address in IPv6 notation. It has to pass as an address, because
  // one bad entry would make the whole list invalid.
  wireguard_end.Script("resolveApiAddresses", testing::ScriptedAnswer::Value(codec::TypedValueList{
                                                  "127.0.0.1", "::ffff:127.0.0.1"}));
  EXPECT_EQ(OpenAndGetStatus(origin), 200);
  // The failed answer was not kept, so the second connection asked over the channel again.
  EXPECT_EQ(wireguard_end.ArgumentsOf("resolveApiAddresses").size(), 2u);
  // Destroyed here because the locals its hook uses are gone by the time TearDown runs.
  connector_.reset();
}

TEST_F(ResolvedApiConnectorTest, TheDesktopClientsTrustChannelRecoversTheChainFromItsStore) {
  // The machine's store holds the authority the application's roots lack.
  const std::filesystem::path machine_store = folder_ / "machine.pem";
  // The desktop side reads this file as its store, while the connector keeps using bundle_, which
  // lacks this authority.
  test_pki::WriteBundle(machine_store, {&SharedPki().windows_root});
  engine::MessengerPair pair;
  ChannelClient channels(pair.app());
  auto window = std::make_shared<client::testing::RecordingWindow>();
  // Sits at the other end of the messenger pair: WindowsTlsTrust asks through the app end, and
  // this channel answers after looking in its store.
  client::TlsTrustChannel channel(
      pair.host(), window,
      client::TlsTrustSettings{.api_host_name = kHost,
                               .store = {.bundle = machine_store, .hashed_folder = {}},
                               .now = {}});
  WindowsTlsTrust trust(channels, kHost);

  auto server = Serve(SharedPki().windows_server);
  const std::string origin = Origin(server->port());
  resolver_.answer = {"127.0.0.1"};
  connector_ = std::make_unique<ResolvedApiConnector>(
      loop_, timers_, clock_, ResolvedApiConnectorSettings{origin, bundle_}, resolver_.Hook(),
      [&trust](std::vector<uint8_t> der, std::string host) {
        return trust.VerifyApiCertificate(std::move(der), std::move(host));
      });

  // The channel's worker posts to the main window; the test delivers, as its message loop would.
  size_t delivered = 0;
  const auto deliver = [&] {
    // Read once before delivering, so a notice that arrives during the delivery still counts as
    // new on the next turn.
    const size_t posted = window->posts().size();
    if (posted > delivered) {
      delivered = posted;
      channel.DeliverResults();
    }
  };
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    auto running = StartOpen(origin);
    ASSERT_TRUE(TurnLoopUntil([&] {
      // Runs on each turn of the loop. Without it the result would stay with the channel, and the
      // connection would run into its recovery wait.
      deliver();
      return running->done;
    }));
    ASSERT_FALSE(running->failure) << MessageOf(running->failure);
    EXPECT_EQ(RunTask((*running->value)->Headers()).status, 200);
  }
  // One check for the client's life.
  EXPECT_EQ(window->posts().size(), 1u);
  EXPECT_EQ(Count("windows_trust_completed"), 1);
  EXPECT_EQ(std::count(trace_.events().begin(), trace_.events().end(),
                       "tls_trust trusted server_certificate"),
            1);
  // The trust hook refers to the local trust object, so the connector has to go before this body
  // ends.
  connector_.reset();
}

}  // namespace
}  // namespace kivovpn::app
