/*
 * Lowers the candidate name and compares it with lower-case literals, so a literal holding a
 * capital letter would never match. Objects, links and DNS rules are told by prefix rules,
 * programs by their whole name. The functions keep no state.
 */
#include "windows/runner/update/runtime/network_recovery/recovery_names.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::recovery {
namespace {

bool IsNameOrNameAndWords(std::string_view lowered, std::string_view name) {
  // The size test guards the index after the name. "openvpn dns block" passes, "openvpn-dco" does
  // not.
  return lowered == name ||
         (lowered.size() > name.size() && lowered.starts_with(name) && lowered[name.size()] == ' ');
}

}  // namespace

bool ObjectNameMatches(std::string_view name) {
  const std::string lowered = platform::LowerAscii(name);
  return IsNameOrNameAndWords(lowered, "kivovpn") || IsNameOrNameAndWords(lowered, "openvpn");
}

bool AdapterNameMatches(std::string_view name) {
  const std::string lowered = platform::LowerAscii(name);
  if (!lowered.starts_with("kivovpn")) return false;
  // 7 is the length of "kivovpn". An empty rest satisfies all_of, so the bare name passes, as
  // "kivovpn12" does, while "kivovpn1a" fails.
  const std::string_view rest = std::string_view(lowered).substr(7);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool DnsRuleNameMatches(std::string_view name) {
  const std::string lowered = platform::LowerAscii(name);
  return lowered.starts_with("kivovpndnsroutingv1-") || lowered.starts_with("openvpndnsrouting");
}

bool IsVpnEngineName(std::string_view name) {
  const std::string lowered = platform::LowerAscii(name);
  return lowered == "openvpn" || lowered == "wireguard" || lowered == "wireguard-go";
}

bool IsServiceProgramName(std::string_view name) {
  return platform::LowerAscii(name) == "kivovpn-service";
}

}  // namespace kivovpn::recovery
