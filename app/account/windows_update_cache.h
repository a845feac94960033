// The update manifest's cache, one entry per architecture, channel and package kind: the last
// answer (a release, or that there is none), its entity tag for revalidation and how long it may
// be reused, on the client's monotonic clock. The request that fills it is the API client's; the
// entry holds the rules for what a reply or a failure leaves behind. Qt-free.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/windows_update_manifest_reply.h"
#include "app/account/windows_update_models.h"
#include "app/runtime/clock.h"

namespace kivovpn::app {

inline constexpr char kUnsupportedUpdateArchitecture[] = "Unsupported Windows update architecture.";
// The one channel this client follows.
inline constexpr char kStableUpdateChannel[] = "stable";

// What the manifest request carries for one entry.
struct WindowsUpdateManifestRequest {
  // "/v1/updates/windows/latest?arch=…&channel=stable&package=…"
  std::string target;
  // "no-cache" when revalidating, else "max-age=60".
  std::string cache_control;
  std::optional<std::string> if_none_match;
};

class WindowsUpdateCacheEntry {
 public:
  // True while the last stored answer is younger than its freshness; `release()` is then the
  // answer (none: no update).
  bool IsFresh(int64_t now_ms) const;
  const std::optional<WindowsUpdateRelease>& release() const { return release_; }
  const std::optional<std::string>& entity_tag() const { return entity_tag_; }
  int64_t freshness_seconds() const { return freshness_seconds_; }
  std::optional<int64_t> fetched_at_ms() const { return fetched_at_ms_; }

  // The request of a fetch starting now.
  WindowsUpdateManifestRequest Request(std::string_view arch, WindowsUpdatePackage package,
                                       bool revalidate) const;

  // The fetch's reply, read against `sent_release` and `sent_etag` (the entry as it was when the
  // request left): the result, stored unless the reply forbids it. A reply that does not read
  // clears the entry and throws its FormatError.
  std::optional<WindowsUpdateRelease> Settle(
      const WindowsUpdateManifestReply& reply,
      const std::optional<WindowsUpdateRelease>& sent_release,
      const std::optional<std::string>& sent_etag, WindowsUpdatePackage package, int64_t now_ms);

  // The fetch failed: the entry is cleared. The service's 404 "update_not_available" is the fresh
  // answer that there is no update (none is returned); anything else is rethrown.
  std::optional<WindowsUpdateRelease> SettleFailure(std::exception_ptr failure, int64_t now_ms);

  // No answer, no tag, the default freshness.
  void Clear();

 private:
  std::optional<WindowsUpdateRelease> release_;
  std::optional<std::string> entity_tag_;
  std::optional<int64_t> fetched_at_ms_;
  int64_t freshness_seconds_ = kMaxUpdateFreshnessSeconds;
};

class WindowsUpdateCache {
 public:
  // Monotonic time starts at zero when the cache is made.
  explicit WindowsUpdateCache(const Clock& clock);

  // "x64/stable/portable". FormatError kUnsupportedUpdateArchitecture for an architecture other
  // than "x64" and "arm64".
  static std::string Key(std::string_view arch, WindowsUpdatePackage package);

  // The key's entry, made empty on first use and kept for the cache's life.
  WindowsUpdateCacheEntry& Entry(const std::string& key);
  int64_t NowMilliseconds() const;

 private:
  const Clock& clock_;
  const int64_t origin_ms_;
  std::map<std::string, WindowsUpdateCacheEntry, std::less<>> entries_;
};

}  // namespace kivovpn::app
