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
  const std::string_view route = path.substr(0, path.find('?'));
  for (const auto& [exact, kind] : kExactPaths) {
    if (route == exact) return kind;
  }
  if (route.starts_with("/v1/devices/")) return "device_operation";
  return "other";
}

bool IsSendableToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenLength) return false;
  for (const char c : token) {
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
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace kivovpn::app
