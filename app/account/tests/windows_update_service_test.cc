// The update manifest through the account client against the local account service (real TLS on
// 127.0.0.1, the service's entity tags and caching headers, its 304 and 404), and the update
// controller on that client with the desktop client's update channel scripted: every status an
// operation ends in. Time is virtual; the manifest cache reads the client's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/api_client.h"
#include "app/account/testing/local_service_client.h"
#include "app/account/windows_update_bridge.h"
#include "app/account/windows_update_controller.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/engine/public/messenger_pair.h"

namespace kivovpn::app {
namespace {

using account_service::LoggedRequest;
using account_service::UpdateReleaseSeed;
using codec::TypedValue;
using codec::TypedValueMap;
using testing::RunTask;
using testing::ScriptedAnswer;
using namespace std::chrono_literals;

// In lower case already, so the digest that reaches prepareUpdate can be compared with this text
// as it stands.
constexpr char kSha256[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The scripted answer to prepareUpdate. The controller takes it for a prepared package, so no test
// here downloads or checks a file.
constexpr char kToken[] = "00112233445566778899aabbccddeeff";
constexpr char kPortableTarget[] =
    "/v1/updates/windows/latest?arch=x64&channel=stable&package=portable";

// The installation that releases are measured against: 1.0.17 is therefore not newer, 1.4.0 is,
// and a minimum build of 30000 is above 22631.
TypedValue Environment(const char* mode) {
  return TypedValueMap{{"version", "1.0.17"},
                       {"windows_build", int32_t{22631}},
                       {"arch", "x64"},
                       {"installation_mode", mode}};
}

class WindowsUpdateServiceTest : public ::testing::Test {
 protected:
  // The service has to run before the client is made from it and before Seed puts its port into an
  // address. The scripted answers stand in for the native side, and a test replaces one by
  // scripting the method again.
  void SetUp() override {
    testing::RequireCoreApplication();
    local_.Start();
    api_ = std::make_unique<ApiClient>(local_.ByName(), channels_, timers_, clock_);
    controller_ = std::make_unique<WindowsUpdateController>(*api_, bridge_, clock_);
    end_.Script("getEnvironment", ScriptedAnswer::Value(Environment("portable")));
    end_.Script("prepareUpdate", ScriptedAnswer::Value(kToken));
    end_.Script("discardUpdate", ScriptedAnswer::Value(TypedValue()));
    end_.Script("installUpdate", ScriptedAnswer::Value(TypedValue()));
  }
  void TearDown() override {
    // The controller was built on *api_, so it goes first, and both go before the clock, timers
    // and channels they were given.
    controller_.reset();
    api_.reset();
  }

  // A release of this service, its package among the service's files.
  UpdateReleaseSeed Seed(const std::string& version, const std::string& file,
                         const std::string& package = "portable") const {
    // Only the address is made here. The file behind it need not exist, because prepareUpdate is
    // scripted.
    const std::string url =
        "https://localhost:" + std::to_string(service_.Port()) + "/updates/packages/" + file;
    return UpdateReleaseSeed{.arch = "x64",
                             .package = package,
                             .manifest = Json{{"version", version},
                                              {"download_url", url},
                                              {"sha256", kSha256},
                                              {"release_notes", "Corrections."}}};
  }
  void Offer(UpdateReleaseSeed seed) { service_.State().Updates().Set(std::move(seed)); }

  std::optional<WindowsUpdateRelease> Latest(ManifestFreshness freshness) {
    return RunTask(api_->LatestWindowsUpdate("x64", WindowsUpdatePackage::kPortable, freshness));
  }
  std::string LatestVersion(ManifestFreshness freshness = ManifestFreshness::kCachedAllowed) {
    const std::optional<WindowsUpdateRelease> release = Latest(freshness);
    // An absent release becomes "none", so that it can be compared like a version.
    return release ? release->version().ToString() : "none";
  }
  // The manifest requests so far, "<status> <cache-control> <if-none-match or ->".
  std::vector<std::string> ManifestRequests() {
    std::vector<std::string> found;
    for (const LoggedRequest& entry : service_.Log().Entries()) {
      if (!entry.target.starts_with("/v1/updates/")) continue;
      // A dash marks a header that was not sent, which tells a first request from one that carries
      // a tag.
      std::string cache_control = "-";
      std::string if_none_match = "-";
      for (const auto& [name, value] : entry.headers) {
        if (name == "Cache-Control") cache_control = value;
        if (name == "If-None-Match") if_none_match = value;
        // The manifest is asked for without the account's credentials. As this stands in the
        // helper, each test that lists the requests checks it.
        EXPECT_NE(name, "Authorization");
      }
      EXPECT_EQ(entry.method, "GET");
      found.push_back(std::to_string(entry.status) + " " + cache_control + " " + if_none_match);
    }
    return found;
  }
  std::string State() const {
    std::string text(NameOf(controller_->status()));
    if (controller_->failure()) text += " " + controller_->failure()->ToString();
    return text;
  }
  size_t CallsOf(std::string_view method) const { return end_.ArgumentsOf(method).size(); }

  testing::LocalServiceForClient local_;
  account_service::AccountService& service_ = local_.service();
  engine::MessengerPair pair_;
  testing::ScriptedChannelEnd end_{pair_, kUpdateChannel};
  ChannelClient channels_{pair_.app()};
  WindowsUpdateBridge bridge_{channels_};
  testing::VirtualClock clock_;
  testing::VirtualTimerService timers_{clock_};
  // Pointers, because both need the running service, and because a test swaps in a new controller
  // to start without remembered state.
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<WindowsUpdateController> controller_;
};

TEST_F(WindowsUpdateServiceTest, TheManifestIsReusedWhileFreshAndRevalidatedWithItsTag) {
  UpdateReleaseSeed seed = Seed("1.4.0", "KivoVPN-1.4.0.zip");
  seed.cache_control = "public, max-age=30";
  // The age counts against max-age: the reply was already 10 s old on arrival, so 20 of its 30 s
  // are left.
  seed.age = "10";
  seed.etag = "\"v1\"";
  Offer(seed);

  EXPECT_EQ(LatestVersion(), "1.4.0");
  ASSERT_EQ(service_.Log().Entries().back().target, kPortableTarget);
  // max-age 30 less an age of 10: fresh for 20 s, no request meanwhile.
  timers_.Advance(19'999ms);
  EXPECT_EQ(LatestVersion(), "1.4.0");
  // The client's own header shows the kind of call: max-age=60 for one that may use the cache,
  // no-cache for a revalidation.
  EXPECT_EQ(ManifestRequests(), (std::vector<std::string>{"200 max-age=60 -"}));
  // Stale: asked again with the tag, and the 304 keeps the stored release.
  timers_.Advance(1ms);
  EXPECT_EQ(LatestVersion(), "1.4.0");
  // A revalidation asks even while fresh.
  EXPECT_EQ(LatestVersion(ManifestFreshness::kRevalidate), "1.4.0");
  // The service's weak tag for the same manifest still matches.
  seed.etag = "W/\"v1\"";
  Offer(seed);
  EXPECT_EQ(LatestVersion(ManifestFreshness::kRevalidate), "1.4.0");
  // Another manifest, another tag: the new release.
  seed = Seed("1.5.0", "KivoVPN-1.5.0.zip");
  Offer(seed);
  EXPECT_EQ(LatestVersion(ManifestFreshness::kRevalidate), "1.5.0");
  // A 304 also renews the stored tag. The fourth request still sends "v1" and its reply brings
  // W/"v1", which the fifth then sends; that one no longer matches and gets the new manifest with
  // a 200.
  EXPECT_EQ(ManifestRequests(), (std::vector<std::string>{
                                    "200 max-age=60 -",
                                    "304 max-age=60 \"v1\"",
                                    "304 no-cache \"v1\"",
                                    "304 no-cache \"v1\"",
                                    "200 no-cache W/\"v1\"",
                                }));
}

TEST_F(WindowsUpdateServiceTest, NoUpdateStaysFreshAMinuteAndNoStoreIsNeverReused) {
  // No release: the service's 404 is the answer none, kept for 60 s.
  EXPECT_EQ(LatestVersion(), "none");
  // With the 1 ms below this makes exactly 60,000 ms, so the answer is stale at 60 s itself and
  // not just after it.
  timers_.Advance(59'999ms);
  EXPECT_EQ(LatestVersion(), "none");
  EXPECT_EQ(ManifestRequests().size(), 1u);
  timers_.Advance(1ms);
  EXPECT_EQ(LatestVersion(), "none");
  // A 404 leaves no tag to send, so the second request is as plain as the first.
  EXPECT_EQ(ManifestRequests(), (std::vector<std::string>{"404 max-age=60 -", "404 max-age=60 -"}));

  UpdateReleaseSeed seed = Seed("1.4.0", "KivoVPN-1.4.0.zip");
  seed.cache_control = "no-store";
  Offer(seed);
  // This has to be a revalidation: the answer "none" from just before is still fresh, and a plain
  // call would return it without asking.
  EXPECT_EQ(LatestVersion(ManifestFreshness::kRevalidate), "1.4.0");
  EXPECT_EQ(LatestVersion(), "1.4.0");
  // Nothing stored: asked again, without a tag.
  EXPECT_EQ(ManifestRequests().back(), "200 max-age=60 -");
  // Two requests that got 404, the revalidation, and the plain call that found nothing stored.
  EXPECT_EQ(ManifestRequests().size(), 4u);
}

// A bad tag is refused even though the manifest beside it is valid, and a bad address even though
// the tag is not at fault. Each case has to end in its own message.
TEST_F(WindowsUpdateServiceTest, RepliesThatDoNotReadFailAndLeaveNothingCached) {
  const struct {
    const char* name;
    std::optional<std::string> etag;
    std::optional<std::string> download_url;
    std::string message;
  } kCases[] = {
      {"an ETag of 513 characters", "\"" + std::string(511, 'a') + "\"", std::nullopt,
       "Invalid update ETag."},
      {"an ETag without quotes", "v1", std::nullopt, "Invalid update ETag."},
      {"a download over http", std::nullopt, "http://localhost/K.zip",
       "Invalid Windows update URL."},
      {"a portable package that is no archive", std::nullopt, "https://localhost/K.exe",
       "Invalid Windows update URL."},
  };
  for (const auto& c : kCases) {
    UpdateReleaseSeed seed = Seed("1.4.0", "KivoVPN-1.4.0.zip");
    seed.etag = c.etag;
    if (c.download_url) seed.manifest["download_url"] = *c.download_url;
    Offer(seed);
    try {
      // Revalidating makes the call reach the service, so the reply of this row is what gets read.
      Latest(ManifestFreshness::kRevalidate);
      ADD_FAILURE() << c.name;
    } catch (const FormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
  // Every failure emptied the entry: the next plain call asks again.
  Offer(Seed("1.4.0", "KivoVPN-1.4.0.zip"));
  const size_t before = ManifestRequests().size();
  EXPECT_EQ(LatestVersion(), "1.4.0");
  EXPECT_EQ(ManifestRequests().size(), before + 1);
  // An architecture the service has no channel for is refused before any request.
  EXPECT_THROW(RunTask(api_->LatestWindowsUpdate("x86", WindowsUpdatePackage::kPortable,
                                                 ManifestFreshness::kCachedAllowed)),
               FormatError);
  // The count has not moved, so the refusal of x86 came before anything was sent.
  EXPECT_EQ(ManifestRequests().size(), before + 1);
}

TEST_F(WindowsUpdateServiceTest, CheckPrepareAndInstallReachEveryEnd) {
  // A newer portable release: available, ready, then launched after the preinstall step.
  Offer(Seed("1.4.0", "KivoVPN-1.4.0.zip"));
  RunTask(controller_->CheckForUpdates());
  EXPECT_EQ(State(), "available");
  RunTask(controller_->PrepareUpdate());
  EXPECT_EQ(State(), "ready");
  // An assertion that stops the test, because the next check takes the first element.
  ASSERT_EQ(CallsOf("prepareUpdate"), 1u);
  // The whole map is compared, so an argument too many fails as surely as a wrong one.
  EXPECT_EQ(end_.ArgumentsOf("prepareUpdate")[0],
            TypedValue(TypedValueMap{
                {"download_url", "https://localhost:" + std::to_string(service_.Port()) +
                                     "/updates/packages/KivoVPN-1.4.0.zip"},
                {"sha256", kSha256},
                {"version", "1.4.0"},
                {"package", "portable"}}));
  bool preinstall_ran = false;
  // The lambda is a coroutine that works on a captured reference, so its closure has to live until
  // it finishes. It does, since RunTask completes the task within this expression.
  EXPECT_TRUE(RunTask(controller_->InstallPreparedUpdate([&]() -> QCoro::Task<> {
    preinstall_ran = true;
    co_return;
  })));
  EXPECT_TRUE(preinstall_ran);
  EXPECT_EQ(State(), "launched");
  EXPECT_EQ(end_.ArgumentsOf("installUpdate").size(), 1u);
}

// PrepareUpdate is called without a check before it, so it has to find out by itself that there is
// nothing to prepare. The two "unsupported" rows differ in their reason: an .msi the user has to
// run, and a release that needs a higher Windows build.
TEST_F(WindowsUpdateServiceTest, NothingNotNewerOrNotAutomaticIsPrepared) {
  UpdateReleaseSeed with_build = Seed("1.4.0", "KivoVPN-1.4.0.zip");
  with_build.manifest["min_windows_build"] = 30000;
  const struct {
    const char* what;
    const char* mode;
    std::optional<UpdateReleaseSeed> seed;
    std::string state;
  } kCases[] = {
      {"no release", "portable", std::nullopt, "noUpdate"},
      {"not newer", "portable", Seed("1.0.17", "KivoVPN-1.0.17.zip"), "noUpdate"},
      {"an installer the user runs", "installed", Seed("1.4.0", "KivoVPN-1.4.0.msi", "installer"),
       "unsupported WindowsUpdateFailure(update_installer_manual)"},
      {"too new a Windows", "portable", with_build,
       "unsupported WindowsUpdateFailure(update_unsupported)"},
  };
  for (const auto& c : kCases) {
    // Offers outlast a row, so both kinds are removed; otherwise the row without a release would
    // depend on the order of the table.
    service_.State().Updates().Remove("x64", "portable");
    service_.State().Updates().Remove("x64", "installer");
    if (c.seed) Offer(*c.seed);
    end_.Script("getEnvironment", ScriptedAnswer::Value(Environment(c.mode)));
    // A new controller: the environment is read afresh.
    controller_ = std::make_unique<WindowsUpdateController>(*api_, bridge_, clock_);
    // The client and its cache stay the same from row to row and the clock stands still. The last
    // row gets its release only because preparing asks the service again, despite the "none" that
    // the first row received.
    RunTask(controller_->PrepareUpdate());
    EXPECT_EQ(State(), c.state) << c.what;
  }
  // Counted over all rows, as the scripted channel end lives as long as the test.
  EXPECT_EQ(CallsOf("prepareUpdate"), 0u);
  EXPECT_EQ(CallsOf("installUpdate"), 0u);
}

TEST_F(WindowsUpdateServiceTest, AServiceFailureEndsInError) {
  // The fault is used up by one request, which is why the second check below reaches the service's
  // real answer.
  service_.Faults().Add("GET", "/v1/updates/windows/latest",
                        {.status = 503, .body = R"({"error":"maintenance"})"});
  RunTask(controller_->CheckForUpdates());
  // The failure keeps the step and the HTTP status, but not the text of the service's reply.
  EXPECT_EQ(State(),
            "error WindowsUpdateFailure(update_request_failed, stage: update_check, "
            "HTTP: 503)");
  // The next check finds the release the service offers.
  Offer(Seed("1.4.0", "KivoVPN-1.4.0.zip"));
  RunTask(controller_->CheckForUpdates());
  // No failure follows the status, so a successful check also clears the one before it.
  EXPECT_EQ(State(), "available");
}

}  // namespace
}  // namespace kivovpn::app
