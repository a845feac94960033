// Fuzzes the update manifest's reply as the cache entry settles it: a status, the ETag,
// cache-control and age headers and the body, against an entry that holds an answer and its tag.
// Only the readers' refusals may come out; what is stored keeps every rule of the entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/https_uri.h"
#include "app/account/windows_update_cache.h"
#include "app/runtime/failure.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace {

using namespace kivovpn::app;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The next field up to a NUL (absent when the input ran out before it).
std::optional<std::string> NextField(std::string_view& input) {
  // An absent field differs from an empty one: "a", NUL, NUL, "b" yields "a", then an empty field,
  // then "b", then nothing.
  if (input.empty()) return std::nullopt;
  const size_t end = input.find('\0');
  std::string field(input.substr(0, end));
  // Without the npos case, end + 1 would wrap to zero and the same field would be read again.
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return field;
}

const WindowsUpdateRelease& StoredRelease() {
  // Built once and const, so each input meets the same stored answer.
  static const WindowsUpdateRelease release =
      WindowsUpdateRelease::FromJson(Json{{"version", "1.0.0"},
                                          {"download_url", "https://updates.example/KivoVPN.zip"},
                                          {"sha256", std::string(64, 'a')},
                                          {"release_notes", ""}},
                                     WindowsUpdatePackage::kPortable);
  return release;
}

void CheckRelease(const WindowsUpdateRelease& release) {
  Check(release.sha256().size() == 64);
  Check(kivovpn::platform::LowerAscii(release.sha256()) == release.sha256());
  // The address must survive being printed and parsed again, as must the version below.
  const std::optional<HttpsUri> again = ParseHttpsUri(release.download_url().Text());
  Check(again.has_value() && *again == release.download_url());
  Check(WindowsUpdateVersion::Parse(release.version().ToString()) == release.version());
  Check(!release.min_windows_build() || *release.min_windows_build() >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  constexpr int kStatuses[] = {200, 304, 404, 204};
  // Two control bytes choose the case: 5 and 3 give status 304 (5 % 4 is 1), a stored tag and the
  // installer package.
  const int status = kStatuses[data[0] % 4];
  const bool has_stored_tag = (data[1] & 1) != 0;
  const auto package =
      (data[1] & 2) != 0 ? WindowsUpdatePackage::kInstaller : WindowsUpdatePackage::kPortable;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  WindowsUpdateManifestReply reply;
  reply.status = status;
  reply.etag = NextField(input);
  reply.cache_control = NextField(input);
  reply.age = NextField(input);
  // The body is whatever follows the third NUL, further NULs included; with fewer than three it is
  // empty.
  reply.body = std::string(input);

  WindowsUpdateCacheEntry entry;
  const std::optional<std::string> stored_tag =
      has_stored_tag ? std::optional<std::string>("W/\"stored\"") : std::nullopt;
  try {
    const std::optional<WindowsUpdateRelease> release =
        entry.Settle(reply, StoredRelease(), stored_tag, package, 1000);
    if (release) CheckRelease(*release);
    // A 404 or 204 must therefore leave Settle as a FormatError.
    Check(status == 200 || status == 304);
    Check(entry.freshness_seconds() >= 0 && entry.freshness_seconds() <= 60);
    Check(!entry.entity_tag() || IsValidUpdateEtag(*entry.entity_tag()));
    if (entry.fetched_at_ms()) {
      // Settle got the same time, 1000, so no age has built up and the entry is fresh exactly when
      // its lifetime is above zero.
      Check(entry.IsFresh(1000) == (entry.freshness_seconds() > 0));
    } else {
      // A reply accepted without a fetch time is one whose cache-control forbids storage, so the
      // entry must not hold its release.
      Check(ForbidsUpdateStorage(reply.cache_control) && !entry.release());
    }
  } catch (const FormatError&) {
    // The entry began empty, and a refused reply must leave nothing in it.
    Check(!entry.fetched_at_ms() && !entry.release() && !entry.entity_tag());
  }
  // Called directly as well, so the two headers are checked even when Settle threw.
  const int64_t freshness = UpdateFreshnessSeconds(reply.cache_control, reply.age);
  Check(freshness >= 0 && freshness <= 60);
  return 0;
}
