// The manifest's cached fetch on a scripted send and virtual time: what is asked of the service,
// when an answer is reused, and how callers of one key share or wait for a running request.
#include "app/account/cached_windows_update_manifests.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/account/api_exception.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/virtual_timer_service.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono_literals;

constexpr char kSha256[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr auto kPortable = WindowsUpdatePackage::kPortable;
constexpr auto kCached = ManifestFreshness::kCachedAllowed;
constexpr auto kRevalidate = ManifestFreshness::kRevalidate;

// A complete manifest in which only the version varies, so the version alone tells the tests which
// answer they were given.
std::string Body(const char* version) {
  return std::string(R"({"version":")") + version +
         R"(","download_url":"https://updates.example/KivoVPN.zip","sha256":")" + kSha256 +
         R"(","release_notes":""})";
}

// The service's side: scripted replies in order (the last repeats), every request kept as
// "cache-control if-none-match target"; a held send waits until the test lets it go.
class ScriptedService {
 public:
  // When a failure is set it is thrown and the reply is ignored.
  struct Step {
    WindowsUpdateManifestReply reply;
    std::exception_ptr failure = nullptr;
  };

  // The returned function keeps a pointer to this object, which must therefore stay in place and
  // outlive whoever holds the function.
  WindowsUpdateManifestSend Send() {
    return [this](WindowsUpdateManifestRequest request) { return Answer(std::move(request)); };
  }

  // The request is taken by value, so the coroutine owns it even if it is suspended on the hold.
  QCoro::Task<WindowsUpdateManifestReply> Answer(WindowsUpdateManifestRequest request) {
    // Recorded before the wait, so a test can see that a request is running while its answer is
    // still held back. A missing tag is written as a dash.
    requests.push_back(request.cache_control + " " + request.if_none_match.value_or("-") + " " +
                       request.target);
    // Copied, because the next line may remove the step from the queue.
    const Step step = steps.front();
    // The last step is never removed, so the queue does not run empty once a test has filled it.
    if (steps.size() > 1) steps.pop_front();
    if (hold) co_await hold->Wait();
    if (step.failure) std::rethrow_exception(step.failure);
    WindowsUpdateManifestReply reply = step.reply;
    co_return reply;
  }

  std::deque<Step> steps;
  std::vector<std::string> requests;
  // Empty means that answers come at once. A test that wants requests to overlap puts a completion
  // here before it starts them.
  std::optional<Completion> hold;
};

ScriptedService::Step Ok(const char* version, std::optional<std::string> etag = std::nullopt,
                         std::optional<std::string> cache_control = std::nullopt,
                         std::optional<std::string> age = std::nullopt) {
  return {{200, Body(version), std::move(etag), std::move(cache_control), std::move(age)}};
}

// The body is empty, so a version reported after this reply can only come from the stored answer.
ScriptedService::Step NotModified(std::optional<std::string> etag = std::nullopt) {
  return {{304, "", std::move(etag), std::nullopt, std::nullopt}};
}

ScriptedService::Step Fails(std::exception_ptr failure) { return {{}, std::move(failure)}; }

std::string Version(const std::optional<WindowsUpdateRelease>& release) {
  return release ? release->version().ToString() : "none";
}

class CachedWindowsUpdateManifestsTest : public ::testing::Test {
 protected:
  CachedWindowsUpdateManifestsTest() { testing::RequireCoreApplication(); }

  // Failures are turned into their message, so a test can compare a version, "none" or an error in
  // the same way.
  std::string Latest(ManifestFreshness freshness = kCached, const char* arch = "x64") {
    try {
      return Version(testing::RunTask(manifests_.LatestWindowsUpdate(arch, kPortable, freshness)));
    } catch (const AppFailure& failure) {
      return failure.message();
    }
  }

  // The order matters: the cache is built from the clock and the service, so they are declared
  // before it and destroyed after it.
  testing::VirtualClock clock_;
  ScriptedService service_;
  CachedWindowsUpdateManifests manifests_{clock_, service_.Send()};
};

TEST_F(CachedWindowsUpdateManifestsTest, AnAnswerIsReusedForItsFreshnessOnly) {
  // An age of 10 seconds is taken off the 30 seconds allowed, which leaves 20: the answer is
  // reused at 19,999 ms and asked for again at 20,000. The 304 is the last step and so serves both
  // later requests.
  service_.steps = {Ok("1.4.0", "\"v1\"", "max-age=30", "10"), NotModified("W/\"v1\"")};
  EXPECT_EQ(Latest(), "1.4.0");
  clock_.Advance(19'999ms);
  EXPECT_EQ(Latest(), "1.4.0");
  EXPECT_EQ(service_.requests.size(), 1u);
  clock_.Advance(1ms);
  EXPECT_EQ(Latest(), "1.4.0");
  // A revalidation asks although the answer is fresh, with the tag the last answer gave.
  EXPECT_EQ(Latest(kRevalidate), "1.4.0");
  // The first request has no tag to send, the second sends the one from the 200, and the third
  // sends the weak tag that came with the 304.
  EXPECT_EQ(
      service_.requests,
      (std::vector<std::string>{
          "max-age=60 - /v1/updates/windows/latest?arch=x64&channel=stable&package=portable",
          "max-age=60 \"v1\" /v1/updates/windows/latest?arch=x64&channel=stable&package=portable",
          "no-cache W/\"v1\" /v1/updates/windows/latest?arch=x64&channel=stable&package=portable",
      }));
}

TEST_F(CachedWindowsUpdateManifestsTest, NoStoreAndFailuresLeaveNothingToReuse) {
  service_.steps = {Ok("1.4.0", "\"v1\"", "no-store"), Ok("1.4.1", "\"v2\""),
                    Fails(std::make_exception_ptr(ApiException::RequestTimeout())), Ok("1.4.2")};
  EXPECT_EQ(Latest(), "1.4.0");
  // The no-store answer reached its caller but was not kept, so this call asks again without a tag
  // although no time has passed.
  EXPECT_EQ(Latest(), "1.4.1");
  // The failure goes to the caller; the stored 1.4.1 is not handed out in its place.
  EXPECT_EQ(Latest(kRevalidate), "ApiException(statusCode: 408, errorCode: request_timeout)");
  // The failure emptied the entry: no tag is sent any more.
  EXPECT_EQ(Latest(), "1.4.2");
  ASSERT_EQ(service_.requests.size(), 4u);
  EXPECT_EQ(service_.requests[1].substr(0, 13), "max-age=60 - ");
  EXPECT_EQ(service_.requests[2].substr(0, 14), "no-cache \"v2\" ");
  EXPECT_EQ(service_.requests[3].substr(0, 13), "max-age=60 - ");
}

TEST_F(CachedWindowsUpdateManifestsTest, NoUpdateIsAFreshAnswerAndBadInputAsksNothing) {
  // The 404 with this error code counts as an answer, "no update", and is reused for 60 seconds
  // like a manifest without its own max-age. The tag of the second step has 513 characters with
  // its quotes.
  service_.steps = {Fails(std::make_exception_ptr(ApiException::FromResponse(
                        R"({"error":"update_not_available"})", UtcInstant{}, std::nullopt, 404))),
                    Ok("1.4.0", "\"" + std::string(511, 'e') + "\"")};
  EXPECT_EQ(Latest(), "none");
  clock_.Advance(59'999ms);
  EXPECT_EQ(Latest(), "none");
  EXPECT_EQ(service_.requests.size(), 1u);
  clock_.Advance(1ms);
  // At exactly 60,000 ms the service is asked again, and the overlong tag makes the whole answer
  // fail.
  EXPECT_EQ(Latest(), kInvalidUpdateEtag);
  // The architecture is checked before anything is sent, so the count below stays at two.
  EXPECT_EQ(Latest(kCached, "x86"), kUnsupportedUpdateArchitecture);
  EXPECT_EQ(service_.requests.size(), 2u);
}

// Writes its result only when the request has ended, so a string that is no longer empty marks a
// finished caller. The references must stay valid until then.
QCoro::Task<> LatestInto(CachedWindowsUpdateManifests& manifests, ManifestFreshness freshness,
                         std::string& out) {
  out = Version(co_await manifests.LatestWindowsUpdate("x64", kPortable, freshness));
}

TEST_F(CachedWindowsUpdateManifestsTest, CallersShareOneRequestAndARevalidationWaitsForItsOwn) {
  service_.steps = {Ok("1.4.0", "\"v1\""), Ok("1.5.0", "\"v2\"")};
  service_.hold.emplace();
  std::string first, second, revalidated;
  // With the answer held back, the first caller's request is still running when the other two
  // arrive. The second cached caller joins it; the revalidation waits for it to end and then sends
  // its own.
  auto a = LatestInto(manifests_, kCached, first);
  auto b = LatestInto(manifests_, kCached, second);
  auto c = LatestInto(manifests_, kRevalidate, revalidated);
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return service_.requests.size() == 1; }));
  // The completion stays completed, so the revalidation's request passes it without a second
  // release.
  service_.hold->Complete();
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return !revalidated.empty(); }));
  EXPECT_EQ(first, "1.4.0");
  EXPECT_EQ(second, "1.4.0");
  EXPECT_EQ(revalidated, "1.5.0");
  ASSERT_EQ(service_.requests.size(), 2u);
  // Sending the tag "v1" shows that the revalidation went out after the first answer had been
  // stored.
  EXPECT_EQ(service_.requests[1].substr(0, 14), "no-cache \"v1\" ");

  // Revalidations running together share one request too.
  service_.hold.emplace();
  std::string one, two;
  auto d = LatestInto(manifests_, kRevalidate, one);
  auto e = LatestInto(manifests_, kRevalidate, two);
  // A cached caller that arrives during the shared revalidation adds no request, so the total
  // stays at three.
  auto f = LatestInto(manifests_, kCached, first);
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return service_.requests.size() == 3; }));
  service_.hold->Complete();
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return !one.empty() && !two.empty(); }));
  EXPECT_EQ(one, "1.5.0");
  EXPECT_EQ(two, "1.5.0");
  EXPECT_EQ(service_.requests.size(), 3u);
}

}  // namespace
}  // namespace kivovpn::app
