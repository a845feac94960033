// The update manifest as the account client gives it: answers reused while fresh, one request per
// key in flight shared by every caller, and a revalidation that never takes the answer of a plain
// request already running. How a request travels is the caller's: the client hands in its send.
#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/account/windows_update_cache.h"
#include "app/account/windows_update_manifests.h"
#include "app/runtime/clock.h"
#include "app/runtime/completion.h"

namespace kivovpn::app {

// Sends the manifest request (GET, without a bearer token, 304 allowed) and gives the whole reply;
// throws the request's failure, ApiException for a reply outside 2xx and 304.
using WindowsUpdateManifestSend =
    std::function<QCoro::Task<WindowsUpdateManifestReply>(WindowsUpdateManifestRequest request)>;

class CachedWindowsUpdateManifests final : public WindowsUpdateManifests {
 public:
  CachedWindowsUpdateManifests(const Clock& clock, WindowsUpdateManifestSend send);
  CachedWindowsUpdateManifests(const CachedWindowsUpdateManifests&) = delete;
  CachedWindowsUpdateManifests& operator=(const CachedWindowsUpdateManifests&) = delete;

  // FormatError kUnsupportedUpdateArchitecture for an architecture other than "x64" and "arm64";
  // the reply's FormatErrors; the request's failures, after the entry was emptied (the service's
  // 404 "update_not_available" is the answer none).
  QCoro::Task<std::optional<WindowsUpdateRelease>> LatestWindowsUpdate(
      std::string arch, WindowsUpdatePackage package, ManifestFreshness freshness) override;

 private:
  struct Outcome {
    std::optional<WindowsUpdateRelease> release;
  };
  struct Pending {
    Completion done;
    std::shared_ptr<Outcome> outcome;
    ManifestFreshness freshness;
  };

  QCoro::Task<std::optional<WindowsUpdateRelease>> Fetch(std::string key, std::string arch,
                                                         WindowsUpdatePackage package,
                                                         ManifestFreshness freshness);

  WindowsUpdateCache cache_;
  const WindowsUpdateManifestSend send_;
  std::map<std::string, Pending, std::less<>> pending_;
};

}  // namespace kivovpn::app
