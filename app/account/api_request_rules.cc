/*
 * Decides from text alone, keeping no state between calls, how a request is labelled, whether its
 * path and token may go out, and whether a reply forbids storing. Labels and the dot-segment check
 * stop at the first "?"; the character check covers the query too.
 */
#include "app/account/api_request_rules.h"

#include <array>
#include <utility>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kExactPaths = {{
    {"/v1/locations", "locations"},
    {"/v1/updates/windows/latest", "update_manifest"},
    {"/v1/billing/subscription", "subscription"},
    {"/v1/auth/login", "login"},
    {"/v1/auth/desktop/token", "browser_auth_token"},
    {"/v1/me", "account"},
    {"/v1/devices", "devices"},
    {"/v1/diagnostics", "diagnostic_report"},
}};

constexpr size_t kMaxTokenLength = 8192;

}  // namespace

std::string_view ApiRequestKindOf(std::string_view path) {
  // Without a "?", find gives npos and substr keeps the whole path.
  const std::string_view route = path.substr(0, path.find('?'));
  for (const auto& [exact, kind] : kExactPaths) {
    if (route == exact) return kind;
  }
  if (route.starts_with("/v1/devices/")) return "device_operation";
  return "other";
}

bool IsSendableRequestPath(std::string_view path) {
  if (!path.starts_with("/v1/")) return false;
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  constexpr std::string_view kPlain = "-._~!$&'()*+,;=:@/?";
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      // Bounds come first: in "/v1/%4" the "%" is at 4 and the size is 6, so 4 + 2 is refused
      // before any digit is read.
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return false;
      i += 2;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kPlain.find(c) != std::string_view::npos)) {
      return false;
    }
  }
  std::string_view route = path.substr(0, path.find('?'));
  // Each pass starts at a "/", because a segment ends at the next one or at the end: "/v1/../me"
  // yields "v1", then "..", and is refused.
  while (!route.empty()) {
    route.remove_prefix(1);  // the "/"
    const std::string_view segment = route.substr(0, route.find('/'));
    if (segment == "." || segment == "..") return false;
    route.remove_prefix(segment.size());
  }
  return true;
}

bool IsSendableToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenLength) return false;
  for (const char c : token) {
    // Bytes above 127 fail either way: negative where char is signed, above "~" where it is not.
    if (c < '!' || c > '~') return false;
  }
  return true;
}

bool HasNoStore(std::optional<std::string_view> cache_control) {
  if (!cache_control) return false;
  std::string_view rest = *cache_control;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view part = platform::TrimAsciiWhiteSpace(rest.substr(0, comma));
    if (platform::EqualsIgnoringCase(part, "no-store")) return true;
    // Tested after the comparison, so the last part counts too.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace kivovpn::app
