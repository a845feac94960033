/*
 * Answers which DNS servers one NRPT rule lists, keeping "none" apart from "cannot tell". The
 * reader vets the name, opens the base key, the rule key and the value in turn, and hands the raw
 * bytes to the list parser. An entry missing along the way gives an empty list, while a failed
 * check or read gives nullopt, so callers must tell the two apart.
 */
#include "windows/runner/service/network/nrpt_rule_servers.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_base_key.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"

namespace kivovpn::network {
namespace {

using platform::kErrorSuccess;
using platform::RegistryKey;

constexpr size_t kMinRuleName = 20;
constexpr size_t kMaxRuleName = 128;
constexpr std::string_view kRuleNameCharacters = "KivoVPNDNSRoutingV1-0123456789X";
// The value buffer holds 2048 UTF-16 characters, its terminator included.
constexpr size_t kMaxValueCharacters = 2048;
constexpr size_t kMaxServers = 16;

using ServerList = std::optional<std::vector<ParsedAddress>>;

}  // namespace

bool IsProbeableNrptRuleName(std::string_view name) {
  return name.size() >= kMinRuleName && name.size() <= kMaxRuleName &&
         name.starts_with(kNrptRuleNamePrefix) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           // The set has no backslash, so a name cannot reach into a nested subkey.
           return kRuleNameCharacters.find(c) != std::string_view::npos;
         });
}

ServerList ParseNrptServerList(std::span<const uint8_t> value) {
  const bool terminated = !value.empty() && value.back() == 0;
  // An unterminated value is counted with the NUL it lacks: 2047 bytes without one still fit, 2048
  // do not.
  if (value.size() + (terminated ? 0 : 1) > kMaxValueCharacters) return std::nullopt;
  // The text ends at the first NUL; bytes after it count towards the size but are not parsed.
  const auto end = std::find(value.begin(), value.end(), uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(value.data()),
                              static_cast<size_t>(end - value.begin()));
  if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
    return std::nullopt;
  }
  std::vector<ParsedAddress> servers;
  if (text.empty()) return servers;
  size_t start = 0;
  for (;;) {
    const size_t separator = text.find(';', start);
    // Checked before parsing, so a sixteenth server is taken and a seventeenth piece rejects the
    // whole list.
    if (servers.size() == kMaxServers) return std::nullopt;
    const auto server = ParseAddressOrCidr(text.substr(start, separator - start), false);
    if (!server) return std::nullopt;
    servers.push_back(*server);
    if (separator == std::string_view::npos) return servers;
    start = separator + 1;
  }
}

ServerList ReadNrptRuleServers(const platform::SystemPaths& paths, std::string_view rule_name) {
  if (!IsProbeableNrptRuleName(rule_name)) return std::nullopt;
  const auto hive = platform::RegistryHive::LocalMachine(paths);
  RegistryKey base;
  if (OpenEffectiveNrptBaseKey(hive, base) != kErrorSuccess) return std::nullopt;
  // Success with an invalid key means that there is no base key, hence no rule.
  if (!base.IsValid()) return std::vector<ParsedAddress>{};
  if (!IsTrustedNrptKey(base)) return std::nullopt;
  RegistryKey rule;
  uint32_t error = base.OpenSubkey(rule_name, rule);
  if (IsMissingRegistryEntry(error)) return std::vector<ParsedAddress>{};
  if (error != kErrorSuccess || !IsTrustedNrptKey(rule)) return std::nullopt;
  platform::RegistryValue value;
  error = rule.QueryValue(kGenericDnsServersValueName, value);
  if (IsMissingRegistryEntry(error)) return std::vector<ParsedAddress>{};
  if (error != kErrorSuccess || value.type != platform::kRegSz) return std::nullopt;
  return ParseNrptServerList(value.data);
}

}  // namespace kivovpn::network
