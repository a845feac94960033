// Where the update controller learns of the latest release: the account client's cached manifest
// fetch, seen through this one call so the controller does not depend on how requests are made.
#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <string>

#include "app/account/windows_update_models.h"

namespace kivovpn::app {

// Whether a cached answer may be used or the service must be asked again.
enum class ManifestFreshness { kCachedAllowed, kRevalidate };

class WindowsUpdateManifests {
 public:
  virtual ~WindowsUpdateManifests() = default;
  // The latest release of `package` for `arch` ("x64" or "arm64"), none when there is no update.
  // Throws the request's failure (ApiException, a transport failure, a FormatError).
  virtual QCoro::Task<std::optional<WindowsUpdateRelease>> LatestWindowsUpdate(
      std::string arch, WindowsUpdatePackage package, ManifestFreshness freshness) = 0;
};

}  // namespace kivovpn::app
