// The request core against the local account service over real TLS on 127.0.0.1, reached by name
// ("https://localhost:<port>") through the direct connector, with the service's authority as the
// only root. Time is virtual: budgets run out when the test moves the clock.
#include "app/account/api_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/account/api_exception.h"
#include "app/account/api_trace_request_counter.h"
#include "app/account/testing/local_service_client.h"
#include "app/account/testing/silent_listener.h"
#include "app/account/windows_tls_trust.h"
#include "app/bridges/wireguard_bridge.h"
#include "app/model/report/diagnostics_failure.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "tools/account-service/account_service.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app {
namespace {

using account_service::AccountService;
using account_service::AccountServiceOptions;
using account_service::LoggedRequest;
using account_service::RouteFault;
using testing::RunTask;
using testing::ScriptedAnswer;
using testing::TurnLoopUntil;
using namespace std::chrono_literals;

// SetUp seeds the service with this address and password and SignIn logs in with them, so the two
// places have to keep using the same pair.
constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";

platform::SecretBytes Secret(std::string_view text) {
  return platform::SecretBytes(text.begin(), text.end());
}

// The DER of the first certificate in `pem`.
std::vector<uint8_t> DerOf(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  std::vector<uint8_t> der;
  if (certificate == nullptr) return der;
  // With a null output, i2d_X509 writes nothing and returns the encoded length, or a negative
  // number on error. Clamping to 0 keeps such an error from turning into a huge size_t.
  const int size = i2d_X509(certificate, nullptr);
  der.resize(static_cast<size_t>(std::max(size, 0)));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a separate variable
  // and not the vector's own data pointer.
  uint8_t* out = der.data();
  i2d_X509(certificate, &out);
  X509_free(certificate);
  return der;
}

// What a call failed with, for the table tests.
struct Outcome {
  std::exception_ptr failure;
  // Rethrows the stored exception and catches it by reference, so E and classes derived from it
  // match and other types give nullptr. Tests can therefore check the type first and then read the
  // fields.
  template <typename E>
  const E* As() const {
    try {
      std::rethrow_exception(failure);
    } catch (const E& e) {
      return &e;
    } catch (...) {
      return nullptr;
    }
  }
};

// Fixture that joins one client to the local service, a virtual clock and an in-process messenger
// pair. Tests that need the built-in origin or other roots replace `client_` or build a second
// client over the same `channels_`, `timers_` and `clock_`.
class ApiClientTest : public ::testing::Test {
 protected:
  // The account and the location are added before the service starts, so they exist by the time a
  // request can arrive. The client comes last because its settings are taken from the started
  // service.
  void SetUp() override {
    testing::RequireCoreApplication();
    service_.State().AddAccount({kEmail, kPassword, "Ada"});
    service_.State().AddLocation({"fr-par", "Paris", "FR", "France - Paris"});
    local_.Start();
    client_ = std::make_unique<ApiClient>(local_.ByName(), channels_, timers_, clock_);
  }
  void TearDown() override { client_.reset(); }

  // Returns as soon as the request task ends, with the body still unread; a test reads it
  // separately through ReadResponseBody or ReadJsonObject. A failure of the request is thrown out
  // of here into the test.
  std::unique_ptr<ApiResponse> Call(std::string method, std::string path,
                                    ApiRequestOptions options = {}) {
    return RunTask(client_->Request(std::move(method), std::move(path), std::move(options)));
  }

  // QCoro tasks start eagerly, so the request is already under way when the task arrives; what the
  // coroutine threw stays in the task until RunTask waits for it. A request that succeeds is
  // recorded as a test failure.
  Outcome Fails(QCoro::Task<std::unique_ptr<ApiResponse>> task) {
    try {
      RunTask(std::move(task));
    } catch (...) {
      return {std::current_exception()};
    }
    ADD_FAILURE() << "the request succeeded";
    return {};
  }
  // The counterpart of Fails for a request whose headers came in but whose body has to fail.
  Outcome BodyFails(ApiResponse& response) {
    try {
      RunTask(client_->ReadResponseBody(response));
    } catch (...) {
      return {std::current_exception()};
    }
    ADD_FAILURE() << "the body was read";
    return {};
  }

  // This is a full exchange of its own: it leaves a login in the service's log and its events in
  // the trace. Tests that compare the whole event list clear the trace afterwards.
  platform::SecretBytes SignIn() {
    ApiRequestOptions options;
    options.body = Json{{"email", kEmail}, {"password", kPassword}};
    auto response = Call("POST", "/v1/auth/login", std::move(options));
    const Json reply = RunTask(client_->ReadJsonObject(*response));
    return Secret(reply.at("access_token").get<std::string>());
  }

  // The service's log of `path`'s requests.
  std::vector<LoggedRequest> Logged(const std::string& target) {
    std::vector<LoggedRequest> found;
    for (LoggedRequest& entry : service_.Log().Entries()) {
      // The target is compared whole, so neither a query string nor a longer path below `target`
      // counts as a match.
      if (entry.target == target) found.push_back(std::move(entry));
    }
    return found;
  }

  // Moves time to 1 ms before `left`: the request behind `outcome` still waits; then to `left`:
  // it failed with 408 "request_timeout".
  void ExpectTimeoutAfter(std::chrono::milliseconds left,
                          const std::optional<std::exception_ptr>& outcome) {
    // For 20 s the clock moves by 19,999 ms and then by 1 ms, which pins the deadline to the
    // millisecond instead of merely showing that it fires at some point.
    timers_.Advance(left - 1ms);
    // There is no event to wait for when nothing should happen. Letting the loop settle gives a
    // timeout that fired too early the chance to show itself before the check.
    testing::SettleLoop();
    EXPECT_FALSE(outcome.has_value());
    timers_.Advance(1ms);
    // The timer fires inside Advance, but the waiting coroutine may need more turns of the loop
    // before it stores its result. A failed ASSERT ends this helper alone; the calling test goes
    // on.
    ASSERT_TRUE(TurnLoopUntil([&] { return outcome.has_value(); }));
    const ApiException* failure = Outcome{*outcome}.As<ApiException>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->status_code(), 408);
    EXPECT_EQ(failure->error_code(), "request_timeout");
  }

  // The api_request events traced so far, "event code".
  std::vector<std::string> RequestEvents() const {
    std::vector<std::string> events;
    for (const std::string& line : trace_.events()) {
      // The prefix "api_request " is 12 characters long, so "api_request started account" becomes
      // "started account". Lines of other areas, such as "api_transport", are dropped.
      if (line.starts_with("api_request ")) events.push_back(line.substr(12));
    }
    return events;
  }
  // Matches the event's full name from the start of the line: the added space stops a longer name
  // with the same beginning, and "failed" does not match "body_failed".
  bool Traced(const std::string& event) const {
    const auto events = RequestEvents();
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& e) { return e.starts_with(event + " "); });
  }

  // Declaration order matters from here on: `timers_` is built on `clock_`, `channels_` on
  // `pair_`, and `service_` and `folder_` are references into `local_`, so each has to follow what
  // it uses.
  testing::VirtualClock clock_;
  testing::VirtualTimerService timers_{clock_};
  testing::RecordedTrace trace_;
  engine::MessengerPair pair_;
  ChannelClient channels_{pair_.app()};
  testing::LocalServiceForClient local_;
  AccountService& service_ = local_.service();
  const std::filesystem::path& folder_ = local_.folder();
  // Declared last and also reset in TearDown, so the client is gone before the timers, channels
  // and service it works with.
  std::unique_ptr<ApiClient> client_;
};

TEST_F(ApiClientTest, ARequestCarriesItsHeadersAndIsTracedStepByStep) {
  const platform::SecretBytes token = SignIn();
  // Drops the events of the login, since the comparison below is for the exact list of a single
  // request.
  trace_.Clear();

  ApiRequestOptions options;
  options.token = token;
  options.cache_control = "private, no-store";
  options.if_none_match = "\"v7\"";
  auto response = Call("GET", "/v1/me", std::move(options));
  EXPECT_EQ(response->status(), 200);
  const Json me = RunTask(client_->ReadJsonObject(*response));
  EXPECT_EQ(me.at("email"), kEmail);

  // The order is part of the check. The first seven events come from the request and the start of
  // its body; the json events show that parsing begins after the body is complete.
  EXPECT_EQ(RequestEvents(),
            (std::vector<std::string>{"started account", "open_started -", "open_completed -",
                                      "send_started -", "response_received -",
                                      "headers_completed -", "body_started -", "body_completed -",
                                      "json_started -", "json_completed -"}));

  const std::vector<LoggedRequest> me_requests = Logged("/v1/me");
  ASSERT_EQ(me_requests.size(), 1u);
  const LoggedRequest& sent = me_requests.front();
  const std::string bearer(token.begin(), token.end());
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + bearer);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent.Header("Cache-Control"), "private, no-store");
  EXPECT_EQ(sent.Header("If-None-Match"), "\"v7\"");
  // Nothing the client did not ask for: no compression (1 MiB counts wire bytes), no Expect.
  EXPECT_EQ(sent.Header("Accept-Encoding"), "");
  EXPECT_EQ(sent.Header("Expect"), "");
  EXPECT_EQ(sent.Header("Cookie"), "");

  // The login's JSON body went out as its text, the default Cache-Control with it.
  const std::vector<LoggedRequest> logins = Logged("/v1/auth/login");
  // The login sent by SignIn had no token, cache setting or If-None-Match of its own, so it shows
  // what a request carries by default.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(Json::parse(logins.front().body), (Json{{"email", kEmail}, {"password", kPassword}}));
  EXPECT_EQ(logins.front().Header("Cache-Control"), "no-store");
  EXPECT_EQ(logins.front().Header("Authorization"), "");
  EXPECT_EQ(logins.front().Header("If-None-Match"), "");
}

TEST_F(ApiClientTest, RawBodyBytesGoOutAsTheyAreWithTheirLength) {
  ApiRequestOptions options;
  options.token = SignIn();
  // The explicit length keeps the zero byte: 6 letters, the bytes 00, ff and 01, a space and 5
  // letters make 15. Without it the string would end after "report". The ff byte is also invalid
  // UTF-8, so treating the body as text would show up.
  const std::string report = std::string("report\0\xff\x01 bytes", 15);
  options.body_bytes = std::vector<uint8_t>(report.begin(), report.end());
  // The service would refuse a report this short; only what went out matters here.
  service_.Faults().Add("POST", "/v1/diagnostics", {.status = 201, .body = "{}"});
  auto response = Call("POST", "/v1/diagnostics", std::move(options));
  RunTask(client_->ReadResponseBody(*response));
  const std::vector<LoggedRequest> sent = Logged("/v1/diagnostics");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().body, report);
  EXPECT_EQ(sent.front().Header("Content-Length"), "15");
}

// The kind comes from the path: a query string does not change it, while one more segment does, as
// "/v1/devices?x=1" is "devices" but "/v1/devices/abc" is "device_operation". Paths that fit no
// kind become "other".
TEST_F(ApiClientTest, EachRequestIsNumberedAndClassifiedByItsPath) {
  const struct {
    std::string path;
    std::string kind;
  } kCases[] = {
      {"/v1/locations", "locations"},
      {"/v1/me", "account"},
      {"/v1/devices?x=1", "devices"},
      {"/v1/devices/abc", "device_operation"},
      {"/v1/me/x", "other"},
      {"/v1/billing/subscription", "subscription"},
      {"/v1/updates/windows/latest", "update_manifest"},
  };
  std::vector<int64_t> ids;
  for (const auto& c : kCases) {
    trace_.Clear();
    try {
      auto response = Call("GET", c.path);
      RunTask(client_->ReadResponseBody(*response));
    } catch (const ApiException&) {
      // Refusals of the service (401, 404) are numbered and classified all the same.
    }
    ASSERT_FALSE(RequestEvents().empty());
    EXPECT_EQ(RequestEvents().front(), "started " + c.kind) << c.path;
    // RequestEvents gives the event and its code but not the request id, so the id is taken from
    // the diagnostic log's text.
    const std::vector<std::string> lines = DiagnosticLog::RecentLines();
    const std::regex started("area=api_request event=started .*request_id=([0-9]+)");
    std::smatch match;
    // Searched from the newest line back, because the log still holds the "started" lines of the
    // earlier cases and the first match from the end belongs to this one.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (std::regex_search(*line, match, started)) {
        ids.push_back(std::stoll(match[1]));
        break;
      }
    }
  }
  // A case whose id was not found would shift the rest and make the comparison of neighbours
  // meaningless.
  ASSERT_EQ(ids.size(), std::size(kCases));
  for (size_t i = 1; i < ids.size(); ++i) {
    // Ids count up by one and wrap from kLastId to 1, never to 0: 41 is followed by 42, and
    // kLastId % kLastId + 1 is 1. Comparing neighbours leaves the counter's starting value open.
    EXPECT_EQ(ids[i], ids[i - 1] % ApiTraceRequestCounter::kLastId + 1) << i;
  }
}

// The table covers how the error code and the wait are chosen. A code that is not a string, or is
// spelled with a capital, becomes "api_error". The wait comes from the Retry-After header first
// and then from the body, where the text "45" is accepted too. A date is turned into seconds from
// the virtual clock, here 00:01:00 minus 00:00:00, so 60.
TEST_F(ApiClientTest, RepliesOutside2xxBecomeTheExceptionOfTheirEnvelope) {
  // 2026-01-01T00:00:00Z is the virtual now.
  const struct {
    const char* name;
    RouteFault fault;
    int status;
    std::string code;
    std::optional<int64_t> retry_after;
  } kCases[] = {
      {"unauthorized",
       {.status = 401, .body = R"({"error":"unauthorized"})"},
       401,
       "unauthorized",
       std::nullopt},
      {"unstable code",
       {.status = 401, .body = R"({"error":"Unauthorized"})"},
       401,
       "api_error",
       std::nullopt},
      {"header wins over body",
       {.status = 429,
        .headers = {{"Retry-After", " 120 "}},
        .body = R"({"error":"rate_limited","retry_after_seconds":30})"},
       429,
       "rate_limited",
       120},
      {"body's wait without header",
       {.status = 503, .body = R"({"error":5,"retry_after_seconds":"45"})"},
       503,
       "api_error",
       45},
      {"header date against the injected now",
       {.status = 503,
        .headers = {{"Retry-After", "Thu, 01 Jan 2026 00:01:00 GMT"}},
        .body = "<html>busy</html>"},
       503,
       "api_error",
       60},
      {"redirect not followed",
       {.status = 302, .headers = {{"Location", "https://localhost:1/v1/locations"}}, .body = ""},
       302,
       "api_error",
       std::nullopt},
      {"not modified without leave", {.status = 304}, 304, "api_error", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_.Faults().Add("GET", "/v1/locations", c.fault);
    trace_.Clear();
    const Outcome outcome = Fails(client_->Request("GET", "/v1/locations"));
    const ApiException* failure = outcome.As<ApiException>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->status_code(), c.status);
    EXPECT_EQ(failure->error_code(), c.code);
    EXPECT_EQ(failure->retry_after_seconds(), c.retry_after);
    EXPECT_EQ(failure->diagnostic_http_status(), c.status);
    // The decision rests on the code, not on the status: the second case also has status 401, yet
    // its code became "api_error" and it does not count as unauthorized.
    EXPECT_EQ(failure->IsUnauthorized(), c.code == "unauthorized");
    EXPECT_TRUE(Traced("failed"));
    // An error reply ends the request with "failed" in place of "headers_completed", so the trace
    // tells a refused request from an accepted one.
    EXPECT_FALSE(Traced("headers_completed"));
  }
  // The redirect's target was never asked for: one request per case reached the service.
  EXPECT_EQ(Logged("/v1/locations").size(), std::size(kCases));
}

// The same status is an exception in the table above; `allow_not_modified` is what turns it into
// an ordinary reply here.
TEST_F(ApiClientTest, NotModifiedIsAReplyWhenTheCallerAllowsIt) {
  service_.Faults().Add("GET", "/v1/locations", {.status = 304, .headers = {{"ETag", "\"v7\""}}});
  ApiRequestOptions options;
  options.if_none_match = "\"v7\"";
  options.allow_not_modified = true;
  auto response = Call("GET", "/v1/locations", std::move(options));
  EXPECT_EQ(response->status(), 304);
  // Asked for in lower case although the service sent "ETag", as header names do not depend on
  // case.
  EXPECT_EQ(response->Header("etag"), "\"v7\"");
  // A 304 has no body, and reading it gives an empty string rather than an error.
  EXPECT_EQ(RunTask(client_->ReadResponseBody(*response)), "");
}

// The limit is inclusive: 1,048,576 bytes pass and 1,048,577 fail. A chunked reply announces no
// total length, so there the excess can be noticed only while the bytes arrive, whereas a declared
// length gives it away beforehand.
TEST_F(ApiClientTest, BodiesUpTo1MiBAreReadAndOneByteMoreIsRefused) {
  constexpr size_t kLimit = 1048576;
  const struct {
    size_t size;
    bool chunked;
    int status;
    bool accepted;
  } kCases[] = {
      {kLimit, false, 200, true},
      {kLimit + 1, false, 200, false},
      {kLimit, true, 200, true},
      {kLimit + 1, true, 200, false},
      // An error reply's body has the same limit, which then replaces its status.
      {kLimit + 1, false, 500, false},
      {kLimit + 1, true, 500, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked " : " declared ") +
                 std::to_string(c.status));
    service_.Faults().Add(
        "GET", "/v1/locations",
        {.status = c.status, .body = std::string(c.size, 'a'), .chunked = c.chunked});
    trace_.Clear();
    // Both calls share one try because the failure can come from either: with status 200 from
    // reading the body, with status 500 already from Request, which reads the error body itself.
    try {
      auto response = Call("GET", "/v1/locations");
      const std::string body = RunTask(client_->ReadResponseBody(*response));
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(body.size(), c.size);
    } catch (const ApiException& failure) {
      EXPECT_FALSE(c.accepted);
      // The client's own 502 stands in for the reply's status, so a 500 with an oversized body is
      // reported as 502 "response_too_large".
      EXPECT_EQ(failure.status_code(), 502);
      EXPECT_EQ(failure.error_code(), "response_too_large");
      EXPECT_TRUE(Traced("body_failed"));
    }
  }
}

TEST_F(ApiClientTest, ABodyThatIsNotUtf8IsAFormatError) {
  for (const int status : {200, 500}) {
    // The byte c3 opens a two-byte UTF-8 sequence whose second byte must lie between 80 and bf; 28
    // does not, so the text is malformed although its JSON structure looks complete.
    service_.Faults().Add("GET", "/v1/locations",
                          {.status = status, .body = "{\"a\":\"\xc3\x28\"}"});
    // With status 200 the error comes from ReadJsonObject, with 500 from Request itself while it
    // handles the error reply. In both cases it is a FormatError and not the ApiException of the
    // status.
    try {
      auto response = Call("GET", "/v1/locations");
      RunTask(client_->ReadJsonObject(*response));
      ADD_FAILURE() << status;
    } catch (const FormatError&) {
    }
  }
  // Well-formed text that is no object is a type error.
  service_.Faults().Add("GET", "/v1/locations", {.body = "[1,2]"});
  auto response = Call("GET", "/v1/locations");
  EXPECT_THROW(RunTask(client_->ReadJsonObject(*response)), TypeError);
  // The exchange and the body were fine, so the failure is traced at the JSON step.
  EXPECT_TRUE(Traced("json_failed"));
}

// The line break in the first token would start a header of its own, the second is empty and the
// third is refused for its length. Of the paths, "/v1/devices/../me" would fold to "/v1/me" and
// "#x" would be cut off, so the service would see something other than what was asked.
TEST_F(ApiClientTest, AnUnsendableTokenOrPathIsRefusedBeforeAnythingIsSent) {
  for (const std::string& token :
       {std::string("tok\r\nX-Injected: 1"), std::string(), std::string(8193, 'a')}) {
    ApiRequestOptions options;
    options.token = Secret(token);
    const Outcome outcome = Fails(client_->Request("GET", "/v1/me", std::move(options)));
    // The type matters: a refusal by the service would arrive as an ApiException, so a FormatError
    // points to the client's own check.
    EXPECT_NE(outcome.As<FormatError>(), nullptr);
  }
  // So is a path the URL parser would fold or cut, and a method the service has no use for.
  const struct {
    std::string method;
    std::string path;
  } kRequests[] = {{"GET", "/v1/devices/../me"}, {"GET", "/v1/me#x"}, {"PUT", "/v1/me"}};
  for (const auto& r : kRequests) {
    const Outcome outcome = Fails(client_->Request(r.method, r.path));
    EXPECT_NE(outcome.As<FormatError>(), nullptr) << r.path;
  }
  // No test step signs in here, so the whole log can be checked and not just one path.
  EXPECT_TRUE(service_.Log().Entries().empty());
}

// One budget of 20 s covers the whole exchange. Both stalls, before the headers and after 10 of
// 100 body bytes, end at the same moment counted from the request's start.
TEST_F(ApiClientTest, TheBudgetEndsAStalledRequestWith408AtTwentySeconds) {
  const struct {
    const char* name;
    RouteFault fault;
    bool stalls_in_body;
  } kCases[] = {
      {"before the headers", {.delay_before_headers = 1h}, false},
      {"in the body", {.body = std::string(100, 'a'), .stall_after_bytes = 10}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_.Faults().Add("GET", "/v1/locations", c.fault);
    trace_.Clear();
    // Three states are kept apart: no value while the request runs, a null pointer after success,
    // and the exception after a failure. The shared pointer gives the coroutine its own hold on
    // the result.
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    // The closure has a name because a coroutine lambda reaches its captures through the closure
    // object. Called as a temporary, it would lose them at the end of the statement while still
    // suspended.
    const auto run = [this, outcome, stalls_in_body = c.stalls_in_body]() -> QCoro::Task<> {
      try {
        auto response = co_await client_->Request("GET", "/v1/locations");
        if (!stalls_in_body) ADD_FAILURE() << "headers came";
        co_await client_->ReadResponseBody(*response);
        *outcome = nullptr;
      } catch (...) {
        *outcome = std::current_exception();
      }
    };
    // The returned task is dropped on purpose: a QCoro coroutine runs at once and continues after
    // its task object is gone. Waiting for it here would block before the clock could be moved.
    run();
    // The exchange is under way (and, for the body, its headers are in) before time moves.
    ASSERT_TRUE(TurnLoopUntil([&] {
      return Traced(c.stalls_in_body ? "body_started" : "send_started") &&
             !Logged("/v1/locations").empty();
    }));
    ExpectTimeoutAfter(20s, *outcome);
    EXPECT_TRUE(Traced(c.stalls_in_body ? "body_failed" : "failed"));
    // Otherwise the next case would find this request in the log and move the clock before its own
    // had reached the service.
    service_.Log().Clear();
  }
}

// The budget starts with the request and keeps running between the headers and the body. A caller
// that waits 20 s before reading gets the timeout even if the service sent everything in time.
TEST_F(ApiClientTest, ABodyReadAfterTheBudgetFailsAtOnce) {
  auto response = Call("GET", "/v1/locations");
  timers_.Advance(20s);
  const Outcome outcome = BodyFails(*response);
  const ApiException* failure = outcome.As<ApiException>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error_code(), "request_timeout");
}

// Cancels one request at three places where it can wait: address resolution, the headers and the
// body. The caller should get the same cancellation failure from each, whatever the trace calls
// it.
TEST_F(ApiClientTest, ACancellationAbortsTheExchangeWhereverItWaits) {
  // The built-in origin's client waits on the resolver, which answers only when told.
  testing::ScriptedChannelEnd resolver(pair_, kWireGuardChannel);
  resolver.Script("resolveApiAddresses", ScriptedAnswer::Late());
  ApiClient builtin(local_.AsBuiltIn(), channels_, timers_, clock_);
  const struct {
    const char* name;
    ApiClient* client;
    // Empty for the first case, since that request stops at the resolver and never gets as far as
    // the service.
    std::optional<RouteFault> fault;
    bool reads_body;
    // Tells when the request has arrived at the stage under test; cancelling earlier would
    // exercise a different one.
    std::function<bool()> waiting;
    std::string last_event;
  } kCases[] = {
      {"while the addresses are resolved", &builtin, std::nullopt, false,
       [&] { return resolver.HeldCount() == 1; }, "cancelled diagnostic_cancelled"},
      {"while awaiting the headers", client_.get(), RouteFault{.delay_before_headers = 1h}, false,
       [&] { return Traced("send_started"); }, "cancelled diagnostic_cancelled"},
      {"while the body stalls", client_.get(),
       RouteFault{.body = std::string(100, 'a'), .stall_after_bytes = 10}, true,
       // A body's failure is traced by the trace's own mapping, which has no code for this one.
       [&] { return Traced("body_started"); }, "body_failed unexpected_error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fault) service_.Faults().Add("GET", "/v1/locations", *c.fault);
    trace_.Clear();
    DiagnosticRequestCancellation cancellation;
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame. That is why it can be called as a temporary, unlike one with captures.
    // The client is passed by reference and has to outlive the request.
    [](ApiClient& client, DiagnosticRequestCancellation cancellation, bool reads_body,
       std::shared_ptr<std::optional<std::exception_ptr>> outcome) -> QCoro::Task<> {
      try {
        ApiRequestOptions options;
        options.cancellation = cancellation;
        auto response = co_await client.Request("GET", "/v1/locations", std::move(options));
        // Reading the body takes a cancellation of its own, so the same one is handed over a
        // second time.
        std::optional<DiagnosticRequestCancellation> body_cancellation = cancellation;
        if (reads_body) co_await client.ReadResponseBody(*response, std::move(body_cancellation));
        *outcome = nullptr;
      } catch (...) {
        *outcome = std::current_exception();
      }
    }(*c.client, cancellation, c.reads_body, outcome);
    ASSERT_TRUE(TurnLoopUntil(c.waiting));
    // The coroutine holds copies made earlier. Cancelling through this object reaches them because
    // copies share one state.
    cancellation.Cancel();
    // The clock has not moved since the request began, so the end can come from the cancellation
    // alone and not from the budget.
    ASSERT_TRUE(TurnLoopUntil([&] { return outcome->has_value(); }));
    const DiagnosticsFailure* failure = Outcome{**outcome}.As<DiagnosticsFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code(), kDiagnosticCancelled);
    EXPECT_EQ(RequestEvents().back(), c.last_event) << ::testing::PrintToString(RequestEvents());
    // A cancelled request is not reported as a failed one. The last case's "body_failed" does not
    // count here, as Traced compares from the start of the event.
    EXPECT_FALSE(Traced("failed"));
  }
  // The resolution the first request gave up on still ends, for whoever asks next.
  resolver.TakeHeld("resolveApiAddresses")
      ->Success(codec::TypedValue(codec::TypedValueList{"127.0.0.1"}));
  ASSERT_TRUE(TurnLoopUntil([&] {
    const auto& events = trace_.events();
    return std::find(events.begin(), events.end(), "api_transport native_resolution_completed -") !=
           events.end();
  }));

  // A fired cancellation fails the next exchange before it opens anything.
  trace_.Clear();
  DiagnosticRequestCancellation fired;
  fired.Cancel();
  ApiRequestOptions again;
  again.cancellation = fired;
  const Outcome refused = Fails(client_->Request("GET", "/v1/locations", std::move(again)));
  const DiagnosticsFailure* at_once = refused.As<DiagnosticsFailure>();
  ASSERT_NE(at_once, nullptr);
  // The request is still announced, but no "open_started" follows, so the cancellation is noticed
  // before a connection is attempted.
  EXPECT_EQ(RequestEvents(),
            (std::vector<std::string>{"started locations", "cancelled diagnostic_cancelled"}));
}

TEST_F(ApiClientTest, TheBuiltInServiceIsReachedByTheResolversAddressesAndItsChainRecoveredOnce) {
  // The client's roots lack the service's authority; the desktop client's trust check finds it.
  const test_pki::TestCertificate other_root =
      test_pki::IssueCertificate(test_pki::AuthorityTemplate("Other Root"), nullptr);
  // A bundle without the service's authority makes the client's own chain check fail, which is
  // what leads it to ask the trust channel.
  test_pki::WriteBundle(folder_ / "other.pem", {&other_root});
  testing::ScriptedChannelEnd resolver(pair_, kWireGuardChannel);
  testing::ScriptedChannelEnd trust(pair_, kWindowsTlsTrustChannel);
  resolver.Script("resolveApiAddresses",
                  ScriptedAnswer::Value(codec::TypedValueList{"127.0.0.3", "127.0.0.1"}));
  // The answer carries the service's real authority as the anchor. With it the client can accept a
  // chain that its own bundle did not lead to.
  trust.Script("verifyApiCertificate", ScriptedAnswer::Value(codec::TypedValueMap{
                                           {"trusted", true},
                                           {"certificate_role", "server"},
                                           {"trust_status", int64_t{0}},
                                           {"windows_error", int64_t{0}},
                                           {"anchor_der", DerOf(service_.AuthorityPem())}}));
  const std::string port = std::to_string(service_.Port());
  // Base and built-in origin are the same string, which puts the client on the resolver path. The
  // name itself is mapped to an address by the scripted answer.
  const std::string origin = "https://api.kivo.test:" + port;
  client_ = std::make_unique<ApiClient>(
      ApiClientSettings{
          .base_uri = origin, .builtin_origin = origin, .ca_bundle = folder_ / "other.pem"},
      channels_, timers_, clock_);

  ApiRequestOptions options;
  // Signing in goes through the new client too, so it is the first of the three requests and the
  // one that triggers the resolution and the recovery.
  options.token = SignIn();
  auto response = Call("GET", "/v1/me", std::move(options));
  EXPECT_EQ(RunTask(client_->ReadJsonObject(*response)).at("email"), kEmail);
  auto locations = Call("GET", "/v1/locations");
  EXPECT_EQ(RunTask(client_->ReadJsonObject(*locations)).at("locations").size(), 1u);

  // One resolution for the three requests (kept 30 s), one recovery whose anchor the later
  // connections kept; the service was asked for by its name.
  EXPECT_EQ(resolver.ArgumentsOf("resolveApiAddresses").size(), 1u);
  const std::vector<codec::TypedValue> asked = trust.ArgumentsOf("verifyApiCertificate");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_NE(asked.front().AsMap(), nullptr);
  const codec::TypedValue* hostname = codec::Find(*asked.front().AsMap(), "hostname");
  const codec::TypedValue* der = codec::Find(*asked.front().AsMap(), "certificate_der");
  ASSERT_TRUE(hostname != nullptr && hostname->AsString() != nullptr);
  EXPECT_EQ(*hostname->AsString(), "api.kivo.test");
  ASSERT_TRUE(der != nullptr && der->AsByteArray() != nullptr);
  EXPECT_FALSE(der->AsByteArray()->empty());
  const std::vector<LoggedRequest> me = Logged("/v1/me");
  ASSERT_EQ(me.size(), 1u);
  // The connection goes to a resolved address, but the Host header keeps the name and port of the
  // origin.
  EXPECT_EQ(me.front().Header("Host"), "api.kivo.test:" + port);

  // Forgetting the addresses asks the resolver again; the recovered trust stays.
  client_->InvalidateBootstrapCache();
  auto again = Call("GET", "/v1/locations");
  RunTask(client_->ReadResponseBody(*again));
  EXPECT_EQ(resolver.ArgumentsOf("resolveApiAddresses").size(), 2u);
  EXPECT_EQ(trust.ArgumentsOf("verifyApiCertificate").size(), 1u);
}

// On the virtual clock the addresses arrive at 5 s, the first handshake gives up at 15 s, and the
// second would give up at 25 s. The budget ends at 20 s, in the middle of the second.
TEST_F(ApiClientTest, AConnectOutlivingTheBudgetEndsWith408AndTheAddressesAreForgotten) {
  // Two addresses accept and never speak TLS, each taking its 10 s handshake limit; the
  // resolution answers 5 s late, so the budget runs out in the second handshake, before the
  // address that would answer is reached.
  const uint16_t port = static_cast<uint16_t>(service_.Port());
  // The resolver returns addresses without ports and the port comes from the origin, so the silent
  // listeners must use the service's own port on other loopback addresses.
  const testing::SilentListener first("127.0.0.2", port);
  const testing::SilentListener second("127.0.0.4", port);
  testing::ScriptedChannelEnd resolver(pair_, kWireGuardChannel);
  resolver.Script("resolveApiAddresses", ScriptedAnswer::Late());
  client_ = std::make_unique<ApiClient>(local_.AsBuiltIn(), channels_, timers_, clock_);

  auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
  [](ApiClient& client,
     std::shared_ptr<std::optional<std::exception_ptr>> outcome) -> QCoro::Task<> {
    try {
      co_await client.Request("GET", "/v1/locations");
      *outcome = nullptr;
    } catch (...) {
      *outcome = std::current_exception();
    }
  }(*client_, outcome);
  // Time may move only once the resolver holds the question; otherwise the 5 s would not fall
  // within the resolution.
  ASSERT_TRUE(TurnLoopUntil([&] { return resolver.HeldCount() == 1; }));
  timers_.Advance(5s);
  resolver.TakeHeld("resolveApiAddresses")
      ->Success(codec::TypedValue(codec::TypedValueList{"127.0.0.2", "127.0.0.4", "127.0.0.1"}));
  const auto handshakes = [&] {
    return std::count(trace_.events().begin(), trace_.events().end(),
                      "api_transport tls_started -");
  };
  // Waiting for the handshake to start makes sure its 10 s limit is set before the clock moves on.
  ASSERT_TRUE(TurnLoopUntil([&] { return handshakes() == 1; }));
  timers_.Advance(10s);
  ASSERT_TRUE(TurnLoopUntil([&] { return handshakes() == 2; }));
  // 5 s for the resolution and 10 s for the first handshake are used up, which leaves 5 s of the
  // 20.
  ExpectTimeoutAfter(5s, *outcome);
  // The connection traced its end before the request did, and nothing came late.
  const std::vector<std::string>& events = trace_.events();
  const auto connection_failed = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.starts_with("api_transport connection_failed ");
  });
  ASSERT_NE(connection_failed, events.end()) << ::testing::PrintToString(events);
  // As the very last line, this also shows that the connection attempt traced nothing after the
  // request had ended.
  EXPECT_EQ(events.back(), "api_request failed request_timeout");
  EXPECT_TRUE(Logged("/v1/locations").empty());

  // The next request resolves again.
  resolver.Script("resolveApiAddresses", ScriptedAnswer::Value(codec::TypedValueList{"127.0.0.1"}));
  auto response = Call("GET", "/v1/locations");
  EXPECT_EQ(response->status(), 200);
  // The clock is at 20 s and the addresses came at 5 s, so at 15 s old they would still be within
  // their 30 s. The second question therefore comes from the failed connection, not from their
  // age.
  EXPECT_EQ(resolver.ArgumentsOf("resolveApiAddresses").size(), 2u);
}

// The resolver end has no scripted answer and is there to record calls. The fixture's client uses
// the service's local name, and its request has to succeed without a single question to the
// channel.
TEST_F(ApiClientTest, AnotherOriginThanTheBuiltInOneNeverAsksTheResolver) {
  testing::ScriptedChannelEnd resolver(pair_, kWireGuardChannel);
  auto response = Call("GET", "/v1/locations");
  EXPECT_EQ(response->status(), 200);
  EXPECT_TRUE(resolver.calls().empty());
}

}  // namespace
}  // namespace kivovpn::app
