/*
 * Checks a host name label by label and hands back its lower-case form without the trailing dot.
 */
#include "windows/runner/common/account_service/host_name.h"

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::wireguard {
namespace {

using platform::LowerAscii;

bool IsLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!IsLabelCharacter(c)) return false;
  }
  return true;
}

}  // namespace

bool IsValidHostName(std::string_view name, std::string& normalised) {
  // The extra one leaves room for a single trailing dot, which is dropped before the real limit
  // applies.
  if (name.empty() || name.size() > kMaxHostNameLength + 1) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostNameLength) return false;
  std::string lowered(name);
  for (char& c : lowered) c = LowerAscii(c);
  // A second trailing dot leaves an empty last label, which the label check refuses.
  std::string_view rest = lowered;
  for (;;) {
    const size_t dot = rest.find('.');
    // With no dot left, substr(0, npos) takes the whole rest as the last label.
    if (!IsValidLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Written only on success, so a refused name leaves the caller's string as it was;
  // "API.Example." gives "api.example".
  normalised = std::move(lowered);
  return true;
}

}  // namespace kivovpn::wireguard
