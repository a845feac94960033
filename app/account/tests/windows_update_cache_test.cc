/*
 * Checks how the answer to the request for the latest Windows update is read, kept and aged. The
 * tables cover the free functions for freshness, entity tags and replies. The later tests take an
 * entry through Request, then Settle for an answer or SettleFailure for an error, and look at what
 * it holds afterwards. The caller passes the stored release and tag back into Settle, along with
 * the time in milliseconds. Time comes from a hand-moved clock or plain numbers, so no test has to
 * wait.
 */
#include "app/account/windows_update_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/account/api_exception.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kSha256[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr auto kPortable = WindowsUpdatePackage::kPortable;

// Monotonic time moves only when a test changes monotonic_ms, and UTC stands still, so an entry
// that ages must be following the monotonic clock.
class StepClock final : public Clock {
 public:
  int64_t UtcMicroseconds() const override { return 1767225600000000; }
  int64_t MonotonicMilliseconds() const override { return monotonic_ms; }
  int64_t monotonic_ms = 5'000'000;  // far from zero, so the cache's own origin shows
};

// A complete manifest that the reader accepts; cases about broken bodies spell out their own.
std::string ManifestBody(const char* version = "1.4.0") {
  return std::string(R"({"version":")") + version +
         R"(","download_url":"https://updates.example/KivoVPN.zip","sha256":")" + kSha256 +
         R"(","release_notes":""})";
}

// With no headers given, the answer has no tag and is fresh for the default 60 seconds.
WindowsUpdateManifestReply Ok(std::optional<std::string> etag = std::nullopt,
                              std::optional<std::string> cache_control = std::nullopt,
                              std::optional<std::string> age = std::nullopt) {
  return {200, ManifestBody(), std::move(etag), std::move(cache_control), std::move(age)};
}

// The body has to be empty: a 304 with as little as one space in it is refused.
WindowsUpdateManifestReply NotModified(std::optional<std::string> etag = std::nullopt) {
  return {304, "", std::move(etag), std::nullopt, std::nullopt};
}

// Catches FormatError alone, so an exception of another type leaves the helper and fails the test.
std::string Failure(auto call) {
  try {
    call();
    return "ok";
  } catch (const FormatError& error) {
    return error.message();
  }
}

TEST(UpdateFreshness, FreshnessTable) {
  // The result is max-age, capped at 60, less the age, and never below 0. The cap comes first:
  // max-age=600 with age 30 gives 60 - 30 = 30, not 570 cut to 60. Of several max-age values the
  // lowest counts. A value that is malformed, negative or too large to read gives 0, as does
  // no-cache beside a valid max-age. The no-store case still gives 60, because storage is decided
  // separately.
  const struct {
    std::optional<std::string> cache_control;
    std::optional<std::string> age;
    int64_t seconds;
  } kCases[] = {
      {std::nullopt, std::nullopt, 60},
      {"max-age=30", "10", 20},
      {"public, MAX-AGE=30", "10", 20},
      {"max-age=600", std::nullopt, 60},
      {"max-age=600", "30", 30},
      {"max-age=0", std::nullopt, 0},
      {"no-cache", std::nullopt, 0},
      {"no-cache, max-age=30", std::nullopt, 0},
      {"max-age=abc", std::nullopt, 0},
      {"max-age=", std::nullopt, 0},
      {"max-age=-1", std::nullopt, 0},
      {"max-age=30, max-age=20", std::nullopt, 20},
      {"max-age=20, max-age=30", std::nullopt, 20},
      {"max-age=99999999999999999999", std::nullopt, 0},
      {"max-age = 30", std::nullopt, 60},  // not a max-age directive
      {std::nullopt, "-1", 0},
      {std::nullopt, "x", 0},
      {std::nullopt, "61", 0},
      {std::nullopt, "0", 60},
      {"no-store", std::nullopt, 60},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(UpdateFreshnessSeconds(c.cache_control, c.age), c.seconds)
        << c.cache_control.value_or("(none)") << " / " << c.age.value_or("(none)");
  }
  // The directive is found inside a list and in any letter case, but must match as a whole, as the
  // next line shows.
  EXPECT_TRUE(ForbidsUpdateStorage("private, No-Store"));
  EXPECT_FALSE(ForbidsUpdateStorage("no-storefront"));
  EXPECT_FALSE(ForbidsUpdateStorage(std::nullopt));
}

TEST(UpdateEtag, EtagTable) {
  // The limit of 512 characters includes the quotes and the weak prefix: 510 + 2 and 508 + 4 both
  // make 512 and pass, while 511 + 2 makes 513 and fails. The prefix must be a capital W, and
  // between the quotes there may be no space, further quote or non-ASCII byte.
  const struct {
    std::string etag;
    bool valid;
  } kCases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"\"\"", true},
      {"\"!#~\"", true},
      {"w/\"abc\"", false},
      {"abc", false},
      {"\"a\"b\"", false},
      {"\"a b\"", false},
      {"\"\xC3\xA9\"", false},
      {"\"", false},
      {"W/", false},
      {"\"" + std::string(510, 'e') + "\"", true},
      {"\"" + std::string(511, 'e') + "\"", false},
      {"W/\"" + std::string(508, 'e') + "\"", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsValidUpdateEtag(c.etag), c.valid) << c.etag;
}

TEST(UpdateManifestReply, ReadsStatusesAndRevalidations) {
  // Reading a 200 with nothing stored supplies the release that the 304 cases below revalidate.
  const auto stored = ReadWindowsUpdateManifestReply(Ok(), std::nullopt, std::nullopt, kPortable);
  ASSERT_TRUE(stored.has_value());
  const std::optional<std::string> tag = "\"v1\"";
  const std::string unexpected = kUnexpectedUpdateRevalidation;
  // A 304 needs a stored release, a stored tag and an empty body. Tags are compared without the
  // weak prefix, so W/"v1" matches "v1" in either direction, and a 304 that brings no tag is taken
  // to match. A malformed tag is reported as such, not as an unexpected revalidation. Statuses 204
  // and 302 fail even with a release and a tag stored.
  const struct {
    const char* what;
    WindowsUpdateManifestReply reply;
    std::optional<WindowsUpdateRelease> stored_release;
    std::optional<std::string> stored_etag;
    std::string expected;
  } kCases[] = {
      {"304 with the weak form of the tag", NotModified("W/\"v1\""), stored, tag, "ok"},
      {"304 against a weak stored tag", NotModified("\"v1\""), stored, "W/\"v1\"", "ok"},
      {"304 without a tag", NotModified(), stored, tag, "ok"},
      {"304 with another tag", NotModified("\"v2\""), stored, tag, unexpected},
      {"304 without a stored tag", NotModified("\"v1\""), stored, std::nullopt, unexpected},
      {"304 without a stored release", NotModified(), std::nullopt, tag, unexpected},
      {"304 with a body",
       {304, " ", std::nullopt, std::nullopt, std::nullopt},
       stored,
       tag,
       unexpected},
      {"304 with a broken tag", NotModified("v1"), stored, tag, kInvalidUpdateEtag},
      {"200 with a 513-character tag", Ok("\"" + std::string(511, 'e') + "\""), std::nullopt,
       std::nullopt, kInvalidUpdateEtag},
      {"200 not JSON",
       {200, "{", std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       std::nullopt,
       kInvalidUpdateManifestBody},
      {"200 an array",
       {200, "[]", std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       std::nullopt,
       kInvalidUpdateManifestBody},
      {"200 not UTF-8",
       {200, "{\"a\":\"\xFF\"}", std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       std::nullopt,
       kInvalidUpdateManifestBody},
      {"200 an invalid manifest",
       {200, "{}", std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       std::nullopt,
       kInvalidWindowsUpdateManifest},
      {"204",
       {204, "", std::nullopt, std::nullopt, std::nullopt},
       stored,
       tag,
       kInvalidUpdateResponseStatus},
      {"302",
       {302, "", std::nullopt, std::nullopt, std::nullopt},
       stored,
       tag,
       kInvalidUpdateResponseStatus},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Failure([&] {
                ReadWindowsUpdateManifestReply(c.reply, c.stored_release, c.stored_etag, kPortable);
              }),
              c.expected)
        << c.what;
  }
}

TEST(WindowsUpdateCache, KeysAndRequests) {
  EXPECT_EQ(WindowsUpdateCache::Key("x64", kPortable), "x64/stable/portable");
  EXPECT_EQ(WindowsUpdateCache::Key("arm64", WindowsUpdatePackage::kInstaller),
            "arm64/stable/installer");
  // The names are matched exactly, so neither another letter case nor the alias amd64 is accepted.
  for (const char* arch : {"x86", "X64", "", "amd64"}) {
    EXPECT_EQ(Failure([&] { WindowsUpdateCache::Key(arch, kPortable); }),
              kUnsupportedUpdateArchitecture)
        << arch;
  }
  // An entry that has settled nothing has no tag, so its request carries no condition.
  WindowsUpdateCacheEntry entry;
  WindowsUpdateManifestRequest request = entry.Request("x64", kPortable, false);
  EXPECT_EQ(request.target, "/v1/updates/windows/latest?arch=x64&channel=stable&package=portable");
  EXPECT_EQ(request.cache_control, "max-age=60");
  EXPECT_EQ(request.if_none_match, std::nullopt);
  entry.Settle(Ok("W/\"v1\""), std::nullopt, std::nullopt, kPortable, 0);
  // The target follows the arguments, not what the entry was settled with. Passing true asks for
  // no-cache but still sends the tag, so a forced check can be answered with a 304.
  request = entry.Request("arm64", WindowsUpdatePackage::kInstaller, true);
  EXPECT_EQ(request.target,
            "/v1/updates/windows/latest?arch=arm64&channel=stable&package=installer");
  EXPECT_EQ(request.cache_control, "no-cache");
  EXPECT_EQ(request.if_none_match, "W/\"v1\"");
}

TEST(WindowsUpdateCache, AnAnswerStaysFreshForItsFreshnessOnTheMonotonicClock) {
  StepClock clock;
  WindowsUpdateCache cache(clock);
  WindowsUpdateCacheEntry& entry = cache.Entry(WindowsUpdateCache::Key("x64", kPortable));
  // The same key gives the same object, so a reference and a later lookup see one state.
  EXPECT_EQ(&entry, &cache.Entry("x64/stable/portable"));
  EXPECT_FALSE(entry.IsFresh(cache.NowMilliseconds()));
  // The clock already reads 5,000,000, so the cache counts from an origin of its own.
  EXPECT_EQ(cache.NowMilliseconds(), 0);

  // Ten of the thirty seconds are already spent on arrival, which leaves 20.
  entry.Settle(Ok("\"v1\"", "max-age=30", "10"), entry.release(), entry.entity_tag(), kPortable,
               cache.NowMilliseconds());
  EXPECT_EQ(entry.freshness_seconds(), 20);
  EXPECT_EQ(entry.entity_tag(), "\"v1\"");
  clock.monotonic_ms += 19'999;
  EXPECT_TRUE(entry.IsFresh(cache.NowMilliseconds()));
  ASSERT_TRUE(entry.release().has_value());
  EXPECT_EQ(entry.release()->version().ToString(), "1.4.0");
  // Reaches exactly 20,000 ms. The end of the period is exclusive: 19,999 was still fresh.
  clock.monotonic_ms += 1;
  EXPECT_FALSE(entry.IsFresh(cache.NowMilliseconds()));
  // A time before the answer was stored never counts as fresh.
  EXPECT_FALSE(entry.IsFresh(-1));

  // The revalidation keeps the release and, without a tag of its own, the stored tag.
  const auto revalidated = entry.Settle(NotModified(), entry.release(), entry.entity_tag(),
                                        kPortable, cache.NowMilliseconds());
  ASSERT_TRUE(revalidated.has_value());
  EXPECT_EQ(entry.entity_tag(), "\"v1\"");
  // The 304 has no headers of its own, so the earlier 20 seconds give way to the default 60,
  // counted from the revalidation.
  EXPECT_EQ(entry.freshness_seconds(), 60);
  EXPECT_TRUE(entry.IsFresh(cache.NowMilliseconds() + 59'999));

  // A 200 without a tag drops the old one.
  entry.Settle(Ok(), entry.release(), entry.entity_tag(), kPortable, cache.NowMilliseconds());
  EXPECT_EQ(entry.entity_tag(), std::nullopt);
}

TEST(WindowsUpdateCache, NoStoreReturnsTheReleaseButKeepsNothing) {
  WindowsUpdateCacheEntry entry;
  entry.Settle(Ok("\"v1\""), std::nullopt, std::nullopt, kPortable, 100);
  // Makes sure the entry was fresh, so that losing it below can be put down to no-store. At 200
  // the first answer would have been only 100 ms old.
  ASSERT_TRUE(entry.IsFresh(100));
  const auto release =
      entry.Settle(Ok("\"v2\"", "No-Store"), entry.release(), entry.entity_tag(), kPortable, 200);
  // The caller still gets the release from this one answer even though the entry keeps nothing.
  ASSERT_TRUE(release.has_value());
  EXPECT_FALSE(entry.IsFresh(200));
  EXPECT_EQ(entry.release(), std::nullopt);
  EXPECT_EQ(entry.entity_tag(), std::nullopt);
  EXPECT_EQ(entry.freshness_seconds(), 60);
}

TEST(WindowsUpdateCache, AFailureEmptiesTheEntryAndNoUpdateStaysFresh) {
  WindowsUpdateCacheEntry entry;
  entry.Settle(Ok("\"v1\"", "max-age=10"), std::nullopt, std::nullopt, kPortable, 0);
  // A 513-character tag fails although the manifest is valid, and empties the entry.
  EXPECT_EQ(Failure([&] {
              entry.Settle(Ok("\"" + std::string(511, 'e') + "\""), entry.release(),
                           entry.entity_tag(), kPortable, 1);
            }),
            kInvalidUpdateEtag);
  EXPECT_EQ(entry.release(), std::nullopt);
  EXPECT_EQ(entry.entity_tag(), std::nullopt);
  EXPECT_EQ(entry.fetched_at_ms(), std::nullopt);
  // The first answer had set this to 10, so 60 shows that the failure reset it.
  EXPECT_EQ(entry.freshness_seconds(), 60);

  entry.Settle(Ok("\"v1\""), std::nullopt, std::nullopt, kPortable, 0);
  // Only a 404 with exactly this code means that there is no update; the table below varies the
  // status and the code one at a time.
  const auto not_available = std::make_exception_ptr(ApiException::FromResponse(
      R"({"error":"update_not_available"})", UtcInstant{}, std::nullopt, 404));
  // Returns an empty release instead of throwing and records the time, so the absence of an update
  // is itself remembered for 60 seconds.
  EXPECT_EQ(entry.SettleFailure(not_available, 5'000), std::nullopt);
  EXPECT_EQ(entry.release(), std::nullopt);
  EXPECT_EQ(entry.entity_tag(), std::nullopt);
  // Fresh with no release stored: a caller cannot conclude from IsFresh that release() has a
  // value.
  EXPECT_TRUE(entry.IsFresh(5'000 + 59'999));
  EXPECT_FALSE(entry.IsFresh(5'000 + 60'000));

  const struct {
    const char* what;
    std::exception_ptr failure;
  } kPassedOn[] = {
      {"another 404", std::make_exception_ptr(ApiException::FromResponse(
                          R"({"error":"not_found"})", UtcInstant{}, std::nullopt, 404))},
      {"the code under another status",
       std::make_exception_ptr(ApiException::FromResponse(R"({"error":"update_not_available"})",
                                                          UtcInstant{}, std::nullopt, 410))},
      {"a time-out", std::make_exception_ptr(ApiException::RequestTimeout())},
      {"a transport failure",
       std::make_exception_ptr(TransportFailure(FailureKind::kSocket, "reset"))},
  };
  for (const auto& c : kPassedOn) {
    // Filled again for each case, since the failure before it emptied the entry.
    entry.Settle(Ok("\"v1\""), std::nullopt, std::nullopt, kPortable, 0);
    // These failures are thrown on to the caller, and AppFailure is the base type that covers all
    // of them.
    EXPECT_THROW(entry.SettleFailure(c.failure, 1), AppFailure) << c.what;
    EXPECT_EQ(entry.release(), std::nullopt) << c.what;
    // With no time recorded the entry is not fresh, unlike after update_not_available, so a
    // passing fault is not remembered as an answer.
    EXPECT_EQ(entry.fetched_at_ms(), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::app
