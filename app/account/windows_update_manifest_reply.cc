/*
 * Turns the answer to an update manifest request into a release and a reuse time. The entity tag
 * is checked first, then the status decides: a 304 hands back the stored release, a 200 goes
 * through the JSON reader to WindowsUpdateRelease::FromJson, and anything else throws. The cache
 * questions are separate pure functions over one directive splitter, so a caller can ask them in
 * any order; no state is kept here.
 */
#include "app/account/windows_update_manifest_reply.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "app/account/api_reply_body.h"
#include "app/runtime/failure.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

constexpr size_t kMaxEtagCharacters = 512;
constexpr int kOk = 200;
constexpr int kNotModified = 304;

std::string_view WithoutWeakPrefix(std::string_view etag) {
  return etag.starts_with("W/") ? etag.substr(2) : etag;
}

// Absent text gives no directives, while empty text gives one empty directive that matches
// nothing. "No-Store, Max-Age=30" becomes "no-store" and "max-age=30".
std::vector<std::string> Directives(std::optional<std::string_view> cache_control) {
  std::vector<std::string> directives;
  if (!cache_control) return directives;
  const std::string lowered = platform::LowerAscii(*cache_control);
  size_t start = 0;
  for (;;) {
    const size_t comma = lowered.find(',', start);
    const std::string_view directive = std::string_view(lowered).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    directives.emplace_back(platform::TrimAsciiWhiteSpace(directive));
    if (comma == std::string::npos) return directives;
    start = comma + 1;
  }
}

// An optional sign and decimal digits that fit 64 bits; nothing otherwise.
std::optional<int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (!platform::IsDigit(c)) return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, so the sum cannot overflow: after 922337203685477580 a 7 still
    // fits and an 8 is refused.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// Both kinds of reading failure fall out of the try to the one throw below, so callers see a
// single message whatever was wrong with the body.
Json ManifestObject(std::string_view body) {
  try {
    RequireUtf8Text(body);
    return ReadReplyJsonObject(body);
  } catch (const FormatError&) {
  } catch (const TypeError&) {
  }
  throw FormatError(kInvalidUpdateManifestBody);
}

}  // namespace

bool IsValidUpdateEtag(std::string_view etag) {
  if (etag.size() > kMaxEtagCharacters) return false;
  const std::string_view quoted = WithoutWeakPrefix(etag);
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  return std::all_of(inner.begin(), inner.end(),
                     [](char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E); });
}

std::optional<WindowsUpdateRelease> ReadWindowsUpdateManifestReply(
    const WindowsUpdateManifestReply& reply,
    const std::optional<WindowsUpdateRelease>& stored_release,
    const std::optional<std::string>& stored_etag, WindowsUpdatePackage package) {
  if (reply.etag && !IsValidUpdateEtag(*reply.etag)) throw FormatError(kInvalidUpdateEtag);
  if (reply.status == kNotModified) {
    // A 304 without a tag counts as matching. Weak and strong forms of one tag match too: W/"a"
    // equals "a".
    const bool same_tag = !reply.etag || (stored_etag && WithoutWeakPrefix(*reply.etag) ==
                                                             WithoutWeakPrefix(*stored_etag));
    if (!stored_release || !stored_etag || !reply.body.empty() || !same_tag) {
      throw FormatError(kUnexpectedUpdateRevalidation);
    }
    return stored_release;
  }
  if (reply.status == kOk) {
    return WindowsUpdateRelease::FromJson(ManifestObject(reply.body), package);
  }
  throw FormatError(kInvalidUpdateResponseStatus);
}

bool ForbidsUpdateStorage(std::optional<std::string_view> cache_control) {
  const std::vector<std::string> directives = Directives(cache_control);
  return std::find(directives.begin(), directives.end(), "no-store") != directives.end();
}

int64_t UpdateFreshnessSeconds(std::optional<std::string_view> cache_control,
                               std::optional<std::string_view> age) {
  const std::vector<std::string> directives = Directives(cache_control);
  const bool no_cache =
      std::find(directives.begin(), directives.end(), "no-cache") != directives.end();
  int64_t seconds = no_cache ? 0 : kMaxUpdateFreshnessSeconds;
  constexpr std::string_view kMaxAge = "max-age=";
  for (const std::string& directive : directives) {
    if (!directive.starts_with(kMaxAge)) continue;
    const std::optional<int64_t> max_age = ParseInteger(directive.substr(kMaxAge.size()));
    // An unreadable max-age gives 0, and later ones cannot raise it again because min keeps the
    // smaller value.
    seconds = max_age && *max_age >= 0 ? std::min(seconds, *max_age) : 0;
  }
  if (!age) return seconds;
  const std::optional<int64_t> age_seconds = ParseInteger(*age);
  if (!age_seconds || *age_seconds < 0) return 0;
  // With "max-age=30" an age of 12 leaves 18 seconds, and an age of 45 gives -15, clamped to 0.
  return std::clamp<int64_t>(seconds - *age_seconds, 0, kMaxUpdateFreshnessSeconds);
}

}  // namespace kivovpn::app
