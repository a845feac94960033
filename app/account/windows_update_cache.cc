/*
 * Decides how long an answer about the latest update may be reused and builds the request that
 * renews it. IsFresh tells whether the stored answer still holds; Request gives the target and
 * headers for a new one, and the outcome goes to Settle or SettleFailure, which fill or clear the
 * entry. The cache's clock counts milliseconds from its making, and the times given to one entry
 * must all come from the same clock.
 */
#include "app/account/windows_update_cache.h"

#include <utility>

#include "app/account/api_exception.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr int kNotModified = 304;
constexpr int kNotFound = 404;
constexpr char kUpdateNotAvailable[] = "update_not_available";

}  // namespace

bool WindowsUpdateCacheEntry::IsFresh(int64_t now_ms) const {
  if (!fetched_at_ms_) return false;
  const int64_t age_ms = now_ms - *fetched_at_ms_;
  // With a freshness of 60 seconds an age of 59,999 ms is fresh and 60,000 is not; a negative age
  // counts as stale.
  return age_ms >= 0 && age_ms < freshness_seconds_ * kMillisecondsPerSecond;
}

WindowsUpdateManifestRequest WindowsUpdateCacheEntry::Request(std::string_view arch,
                                                              WindowsUpdatePackage package,
                                                              bool revalidate) const {
  return WindowsUpdateManifestRequest{"/v1/updates/windows/latest?arch=" + std::string(arch) +
                                          "&channel=" + kStableUpdateChannel +
                                          "&package=" + std::string(NameOf(package)),
                                      revalidate ? "no-cache" : "max-age=60", entity_tag_};
}

std::optional<WindowsUpdateRelease> WindowsUpdateCacheEntry::Settle(
    const WindowsUpdateManifestReply& reply,
    const std::optional<WindowsUpdateRelease>& sent_release,
    const std::optional<std::string>& sent_etag, WindowsUpdatePackage package, int64_t now_ms) {
  std::optional<WindowsUpdateRelease> result;
  try {
    result = ReadWindowsUpdateManifestReply(reply, sent_release, sent_etag, package);
  } catch (...) {
    // A reply that cannot be read must not leave the old answer in place to be served as fresh.
    Clear();
    throw;
  }
  // The caller still gets the result, but with no fetch time left the next IsFresh is false.
  if (ForbidsUpdateStorage(reply.cache_control)) {
    Clear();
    return result;
  }
  release_ = result;
  // A 304 without a tag of its own confirmed the one it was sent with.
  entity_tag_ = reply.etag ? reply.etag : (reply.status == kNotModified ? sent_etag : std::nullopt);
  fetched_at_ms_ = now_ms;
  freshness_seconds_ = UpdateFreshnessSeconds(reply.cache_control, reply.age);
  return result;
}

std::optional<WindowsUpdateRelease> WindowsUpdateCacheEntry::SettleFailure(
    std::exception_ptr failure, int64_t now_ms) {
  // Clearing first covers both ways out: a rethrown failure leaves an empty entry, and a "no
  // update" answer starts from the default freshness with no tag.
  Clear();
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& api) {
    if (api.status_code() != kNotFound || api.error_code() != kUpdateNotAvailable) throw;
  }
  // The service says there is no update: that answer stays fresh like any other.
  fetched_at_ms_ = now_ms;
  return std::nullopt;
}

void WindowsUpdateCacheEntry::Clear() {
  release_.reset();
  entity_tag_.reset();
  fetched_at_ms_.reset();
  freshness_seconds_ = kMaxUpdateFreshnessSeconds;
}

WindowsUpdateCache::WindowsUpdateCache(const Clock& clock)
    : clock_(clock), origin_ms_(clock.MonotonicMilliseconds()) {}

std::string WindowsUpdateCache::Key(std::string_view arch, WindowsUpdatePackage package) {
  if (arch != "x64" && arch != "arm64") throw FormatError(kUnsupportedUpdateArchitecture);
  return std::string(arch) + "/" + kStableUpdateChannel + "/" + std::string(NameOf(package));
}

// Map nodes do not move, so the reference stays good while other entries are added.
WindowsUpdateCacheEntry& WindowsUpdateCache::Entry(const std::string& key) { return entries_[key]; }

int64_t WindowsUpdateCache::NowMilliseconds() const {
  return clock_.MonotonicMilliseconds() - origin_ms_;
}

}  // namespace kivovpn::app
