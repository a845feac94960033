// The faults the local account service plays for client tests, seen from a real TLS client: each
// arrives on the wire as asked, and holds end when the service stops, not after a wait.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/account-service/account_service.h"
#include "tools/account-service/tests/https_exchange.h"

namespace kivovpn::account_service {
namespace {

using testing::Exchange;
using testing::ExchangeProgress;
using testing::HttpsReply;
using testing::HttpsRequest;

constexpr size_t kMiB = 1024 * 1024;

class ServiceFaultsTest : public ::testing::Test {
 protected:
  // The location is added before the start, so a plain GET of /v1/locations has "fr-par" to show.
  // With default options the service supplies its own authority, which Get() passes to the client
  // as the certificate to trust.
  ServiceFaultsTest() : service_(provisioner_, AccountServiceOptions{}) {
    service_.State().AddLocation({"fr-par", "Paris", "FR", "France - Paris"});
    service_.Start();
  }

  // No token is sent, so a route that needs a signed-in account answers 401 here.
  HttpsReply Get(const std::string& path, ExchangeProgress* progress = nullptr) {
    return Exchange(service_.Port(), service_.AuthorityPem(), HttpsRequest{"GET", path}, progress);
  }

  // Turns until `done` holds; the service answers on its own threads, so this only yields.
  template <typename Condition>
  static void AwaitCondition(Condition done) {
    while (!done()) std::this_thread::yield();
  }

  // service_ is built from provisioner_, so this member must come first: members are constructed
  // in this order and destroyed in reverse.
  SyntheticProvisioner provisioner_;
  AccountService service_;
};

// Each case queues one fault, makes one request and compares the whole reply, so a fault that
// stayed behind would show up in the next case.
TEST_F(ServiceFaultsTest, RepliesArriveAsTheFaultSays) {
  // The two sizes sit on either side of a 1 MiB limit: 1048577 bytes here and 1048576 in the next
  // string.
  const std::string big(kMiB + 1, 'x');
  const std::string exact(kMiB, 'y');
  // The bytes FF and FE never occur in UTF-8, so this body also shows that the fault is not passed
  // through a JSON encoder.
  const std::string not_utf8 = "{\"error\":\"\xff\xfe\"}";
  struct Case {
    const char* name;
    RouteFault fault;
    long status;
    std::string body;
    const char* header;  // a header the reply must carry, "name: value"
    const char* absent;  // a header it must not carry
  };
  const std::vector<Case> cases = {
      {"status, header and envelope",
       {429, {{"Retry-After", "30"}}, R"({"error":"rate_limited","retry_after_seconds":30})"},
       429,
       R"({"error":"rate_limited","retry_after_seconds":30})",
       "Retry-After: 30",
       nullptr},
      {"a redirect",
       {302, {{"Location", "https://elsewhere.kivo.test/"}}, ""},
       302,
       "",
       "Location: https://elsewhere.kivo.test/",
       nullptr},
      {"bytes that are not UTF-8", {std::nullopt, {}, not_utf8}, 200, not_utf8, nullptr, nullptr},
      {"one byte over 1 MiB, declared",
       {std::nullopt, {}, big},
       200,
       big,
       "Content-Length: 1048577",
       nullptr},
      {"exactly 1 MiB, chunked",
       {std::nullopt, {}, exact, std::nullopt, std::nullopt, std::nullopt, /*chunked=*/true},
       200,
       exact,
       "Transfer-Encoding: chunked",
       "Content-Length"},
  };
  for (const Case& c : cases) {
    service_.Faults().Add("GET", "/v1/locations", c.fault);
    const HttpsReply reply = Get("/v1/locations");
    EXPECT_EQ(reply.curl_code, 0) << c.name;
    EXPECT_EQ(reply.status, c.status) << c.name;
    // The comparison is wrapped in EXPECT_TRUE so that a failure prints the size and not a body of
    // a megabyte.
    EXPECT_TRUE(reply.body == c.body) << c.name << ": " << reply.body.size() << " bytes";
    if (c.header != nullptr) {
      const std::string header = c.header;
      // The value starts two characters after the colon, so entries must be written "name: value".
      // For "Retry-After: 30" the colon is at 11, the name is the first 11 characters and the
      // value starts at 13.
      const size_t colon = header.find(':');
      EXPECT_EQ(reply.Header(header.substr(0, colon)), header.substr(colon + 2)) << c.name;
    }
    if (c.absent != nullptr) {
      // A missing header reads as an empty string.
      EXPECT_EQ(reply.Header(c.absent), "") << c.name;
    }
  }
  // Every fault was used up: the operation answers again.
  EXPECT_EQ(Get("/v1/locations").status, 200);
  EXPECT_NE(Get("/v1/locations").body.find("fr-par"), std::string::npos);
}

// The request to /v1/me comes while the fault is waiting and must not use up either of its two
// turns. The query in "?x=1" does not keep the route from matching.
TEST_F(ServiceFaultsTest, AFaultAppliesTheGivenNumberOfTimesToItsRouteOnly) {
  RouteFault fault{503, {}, R"({"error":"maintenance"})"};
  fault.times = 2;
  service_.Faults().Add("GET", "/v1/locations", fault);
  EXPECT_EQ(Get("/v1/me").status, 401);
  EXPECT_EQ(Get("/v1/locations?x=1").status, 503);
  EXPECT_EQ(Get("/v1/locations").status, 503);
  EXPECT_EQ(Get("/v1/locations").status, 200);
}

TEST_F(ServiceFaultsTest, AFaultInsteadOfTheOperationLeavesTheStateAsItWas) {
  service_.State().AddAccount({"ada@kivo.test", "pw", "Ada"});
  const HttpsReply login = Exchange(
      service_.Port(), service_.AuthorityPem(),
      HttpsRequest{"POST", "/v1/auth/login", R"({"email":"ada@kivo.test","password":"pw"})"});
  ASSERT_EQ(login.status, 200);
  const std::string token = nlohmann::json::parse(login.body).at("access_token");
  // 43 characters and the "=" added in the request body make 44, the base64 length of a 32-byte
  // key.
  const std::string key(43, 'A');
  const HttpsRequest registration{
      "POST", "/v1/devices",
      R"({"name":"PC","public_key":")" + key + R"(=","location_id":"fr-par"})", token};
  RouteFault refusal{409, {}, R"({"error":"device_location_locked"})"};
  // The flag keeps the operation from running behind the 409. The repeated registration below,
  // with the same body and token, is what proves it: it must still get 201.
  refusal.instead_of_operation = true;
  service_.Faults().Add("POST", "/v1/devices", refusal);

  const HttpsReply refused = Exchange(service_.Port(), service_.AuthorityPem(), registration);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"device_location_locked"})");
  // No device was made by the refused request: the same key registers now.
  EXPECT_EQ(Exchange(service_.Port(), service_.AuthorityPem(), registration).status, 201);
}

TEST_F(ServiceFaultsTest, ADeclaredLengthPastTheBodyEndsTheReplyShort) {
  RouteFault fault{std::nullopt, {}, "{\"locations\":[]}"};
  // The body has 16 bytes, so the client waits for 84 more that never come. It keeps what arrived
  // but reports a transfer error.
  fault.declared_length = 100;
  service_.Faults().Add("GET", "/v1/locations", fault);
  const HttpsReply reply = Get("/v1/locations");
  EXPECT_EQ(reply.Header("Content-Length"), "100");
  EXPECT_EQ(reply.body, "{\"locations\":[]}");
  EXPECT_NE(reply.curl_code, 0);
}

TEST_F(ServiceFaultsTest, HoldsAndStallsLastUntilTheServiceStops) {
  RouteFault held;
  // An hour is far longer than a test run may take, so the test finishes only if stopping the
  // service cuts the hold short.
  held.delay_before_headers = std::chrono::hours(1);
  service_.Faults().Add("GET", "/v1/me", held);
  RouteFault stalled{std::nullopt, {}, std::string(4096, 'z')};
  stalled.stall_after_bytes = 1000;
  service_.Faults().Add("GET", "/v1/locations", stalled);

  // The request threads write to these objects by reference. They are declared before the futures,
  // whose destructors wait for the std::async threads, so they outlive the threads even if the
  // test ends early.
  ExchangeProgress held_progress;
  ExchangeProgress stalled_progress;
  // Neither request can finish before Stop(), so each needs a thread of its own.
  std::future<HttpsReply> held_reply =
      std::async(std::launch::async, [&] { return Get("/v1/me", &held_progress); });
  std::future<HttpsReply> stalled_reply =
      std::async(std::launch::async, [&] { return Get("/v1/locations", &stalled_progress); });

  // Both requests arrived and the stalled body got as far as it may; the held one has no headers.
  AwaitCondition([&] { return service_.Log().Entries().size() == 2; });
  // Stopping earlier could cut the body before the 1000 bytes that the checks below expect.
  AwaitCondition([&] { return stalled_progress.body_bytes == 1000; });
  EXPECT_FALSE(held_progress.headers_seen);
  EXPECT_TRUE(stalled_progress.headers_seen);

  // Stop() must come before the get() calls, which would otherwise wait for replies that are still
  // held.
  service_.Stop();
  const HttpsReply stalled_end = stalled_reply.get();
  EXPECT_NE(stalled_end.curl_code, 0);
  EXPECT_EQ(stalled_end.body.size(), 1000u);
  // The headers declare the full 4096 bytes although 1000 were sent, which is how the client knows
  // that the reply was cut.
  EXPECT_EQ(stalled_end.Header("Content-Length"), "4096");
  // Only the return of this call matters; what the held client saw at the end is left open.
  held_reply.get();
}

TEST_F(ServiceFaultsTest, AReplyHeldUntilReleasedGoesOnWhenTheTestSays) {
  // An untouched reply is taken first as the measure: after release, the held ones must carry the
  // same status and body.
  const HttpsReply plain = Get("/v1/locations");
  RouteFault held;
  held.held_until_released = true;
  held.times = 2;
  service_.Faults().Add("GET", "/v1/locations", held);
  for (int round = 1; round <= 2; ++round) {
    ExchangeProgress progress;
    std::future<HttpsReply> reply =
        std::async(std::launch::async, [&] { return Get("/v1/locations", &progress); });
    // ReleaseHeld() may be called only once the reply is really held, so the test waits for the
    // count and not for a fixed time.
    AwaitCondition([&] { return service_.HeldReplies() == 1; });
    EXPECT_FALSE(progress.headers_seen) << round;
    service_.ReleaseHeld();
    const HttpsReply released = reply.get();
    EXPECT_EQ(released.status, plain.status) << round;
    EXPECT_EQ(released.body, plain.body) << round;
    // The count must be back at 0 before the next round, or that round's wait for 1 could be met
    // by the old reply.
    EXPECT_EQ(service_.HeldReplies(), 0) << round;
  }
}

}  // namespace
}  // namespace kivovpn::account_service
