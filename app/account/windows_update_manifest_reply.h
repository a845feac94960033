// How the update manifest's reply is read: its entity tag, the 304 answer to a revalidation, the
// manifest itself, and how long the answer may be reused. Qt-free, without the HTTP exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/windows_update_models.h"

namespace kivovpn::app {

inline constexpr char kInvalidUpdateEtag[] = "Invalid update ETag.";
inline constexpr char kUnexpectedUpdateRevalidation[] = "Unexpected update revalidation response.";
inline constexpr char kInvalidUpdateManifestBody[] = "Invalid update manifest.";
inline constexpr char kInvalidUpdateResponseStatus[] = "Invalid update response status.";

// An answer is reused for at most this long.
inline constexpr int64_t kMaxUpdateFreshnessSeconds = 60;

// The parts of the manifest reply that matter, headers absent when the reply has none.
struct WindowsUpdateManifestReply {
  int status = 0;
  std::string body;
  std::optional<std::string> etag;
  std::optional<std::string> cache_control;
  std::optional<std::string> age;
};

// At most 512 characters of ^(W/)?"[\x21\x23-\x7e]*"$.
bool IsValidUpdateEtag(std::string_view etag);

// The release the reply gives: the 200's manifest, or for a 304 `stored_release`, which the
// revalidation was sent for with `stored_etag`. FormatError with the messages above: an ETag
// (checked first), a 304 without a stored answer, with a body or with another tag (a leading
// "W/" does not count), a body that is not a JSON object, any other status; and the manifest's
// own messages.
std::optional<WindowsUpdateRelease> ReadWindowsUpdateManifestReply(
    const WindowsUpdateManifestReply& reply,
    const std::optional<WindowsUpdateRelease>& stored_release,
    const std::optional<std::string>& stored_etag, WindowsUpdatePackage package);

// A "no-store" directive in the cache-control text (directives compared in lower case).
bool ForbidsUpdateStorage(std::optional<std::string_view> cache_control);

// The seconds an answer stays fresh: 60, or 0 under "no-cache", lowered by every "max-age=n",
// then less the reply's age, clamped to 0..60. A max-age or age that is not a non-negative
// integer makes it 0.
int64_t UpdateFreshnessSeconds(std::optional<std::string_view> cache_control,
                               std::optional<std::string_view> age);

}  // namespace kivovpn::app
