/*
 * Answers update manifest queries from a cache and lets callers with the same key share a running
 * request. LatestWindowsUpdate returns a fresh entry, joins the request listed in pending_, or
 * starts Fetch, which lists itself there before it sends. Fetch settles the entry, takes its
 * record out, stores the outcome and then signals the waiting callers. Both coroutines use members
 * after a suspension, so the object has to outlive them.
 */
#include "app/account/cached_windows_update_manifests.h"

#include <exception>
#include <utility>

namespace kivovpn::app {

CachedWindowsUpdateManifests::CachedWindowsUpdateManifests(const Clock& clock,
                                                           WindowsUpdateManifestSend send)
    : cache_(clock), send_(std::move(send)) {}

QCoro::Task<std::optional<WindowsUpdateRelease>> CachedWindowsUpdateManifests::LatestWindowsUpdate(
    std::string arch, WindowsUpdatePackage package, ManifestFreshness freshness) {
  const std::string key = WindowsUpdateCache::Key(arch, package);
  const WindowsUpdateCacheEntry& entry = cache_.Entry(key);
  if (freshness == ManifestFreshness::kCachedAllowed && entry.IsFresh(cache_.NowMilliseconds())) {
    // A copy: the entry may change while the caller still holds the answer.
    std::optional<WindowsUpdateRelease> answer = entry.release();
    co_return answer;
  }

  const auto running = pending_.find(key);
  if (running == pending_.end()) co_return co_await Fetch(key, arch, package, freshness);

  // A copy, because Fetch erases the map's record before it wakes the waiting callers.
  const Pending pending = running->second;
  if (freshness == ManifestFreshness::kCachedAllowed ||
      pending.freshness == ManifestFreshness::kRevalidate) {
    co_await pending.done.Wait();
    std::optional<WindowsUpdateRelease> answer = pending.outcome->release;
    co_return answer;
  }
  // A revalidation must not take what a plain request that started earlier brings: it waits for
  // that one to end, whatever the end, and asks again.
  try {
    co_await pending.done.Wait();
  } catch (...) {
  }
  // Starts over from the lookup: if another revalidation was listed in the meantime, this call
  // joins it and sends nothing.
  co_return co_await LatestWindowsUpdate(std::move(arch), package, ManifestFreshness::kRevalidate);
}

QCoro::Task<std::optional<WindowsUpdateRelease>> CachedWindowsUpdateManifests::Fetch(
    std::string key, std::string arch, WindowsUpdatePackage package, ManifestFreshness freshness) {
  const Pending pending{Completion(), std::make_shared<Outcome>(), freshness};
  pending_.insert_or_assign(key, pending);

  // This reference is used again after the co_await, so an entry has to keep its address while
  // other keys are added.
  WindowsUpdateCacheEntry& entry = cache_.Entry(key);
  // Copied before the request leaves, so Settle can judge the reply by what was held then, even if
  // the entry has changed since.
  const std::optional<WindowsUpdateRelease> sent_release = entry.release();
  const std::optional<std::string> sent_etag = entry.entity_tag();
  WindowsUpdateManifestRequest request =
      entry.Request(arch, package, freshness == ManifestFreshness::kRevalidate);

  std::optional<WindowsUpdateRelease> result;
  std::exception_ptr failure;
  try {
    const WindowsUpdateManifestReply reply = co_await send_(std::move(request));
    result = entry.Settle(reply, sent_release, sent_etag, package, cache_.NowMilliseconds());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // Either turns the failure into an answer or throws the one that all callers of this request
      // get.
      result = entry.SettleFailure(failure, cache_.NowMilliseconds());
      failure = nullptr;
    } catch (...) {
      failure = std::current_exception();
    }
  }

  // The outcome pointer tells this request's record from a later one under the same key. It has to
  // go before the signal below, or a woken revalidation could find the finished request and wait
  // on it again.
  const auto still = pending_.find(key);
  if (still != pending_.end() && still->second.outcome == pending.outcome) pending_.erase(still);
  pending.outcome->release = result;
  Completion done = pending.done;
  if (failure) {
    done.Fail(failure);
    std::rethrow_exception(failure);
  }
  done.Complete();
  co_return result;
}

}  // namespace kivovpn::app
