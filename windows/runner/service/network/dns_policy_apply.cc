/*
 * Collects DNS servers from the catch-all NRPT rules in the registry and writes them to the
 * resolver configuration. Reading and applying are separate steps, so an error while reading
 * leaves the resolver as it was, whereas a successful read without servers restores the original
 * configuration.
 */
#include "windows/runner/service/network/dns_policy_apply.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/resolver_configuration.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_base_key.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"
#include "windows/runner/service/network/nrpt_rule_servers.h"

namespace kivovpn::network {
namespace {

using platform::kErrorSuccess;
using platform::RegistryKey;

// The rule's servers when it is a readable catch-all rule.
std::optional<std::vector<ParsedAddress>> CatchAllServers(const RegistryKey& base,
                                                          const std::string& name) {
  RegistryKey rule;
  if (base.OpenSubkey(name, rule) != kErrorSuccess || !IsTrustedNrptKey(rule)) return std::nullopt;
  platform::RegistryValue name_space;
  platform::RegistryValue servers;
  // The type checks come before the data is interpreted, since the stored bytes mean something
  // only for the expected registry type.
  if (rule.QueryValue(kNrptNameValueName, name_space) != kErrorSuccess ||
      name_space.type != platform::kRegMultiSz || !IsNrptCatchAllNameSpace(name_space.data) ||
      rule.QueryValue(kGenericDnsServersValueName, servers) != kErrorSuccess ||
      servers.type != platform::kRegSz) {
    return std::nullopt;
  }
  return ParseNrptServerList(servers.data);
}

}  // namespace

bool IsNrptCatchAllNameSpace(std::span<const uint8_t> name_space) {
  // The value is raw UTF-16LE, so "." is the byte pair 2E 00. The size check keeps empty or
  // one-byte data from being indexed.
  return name_space.size() >= 2 && name_space[0] == '.' && name_space[1] == 0;
}

uint32_t ReadCatchAllNrptServers(const platform::SystemPaths& paths,
                                 std::vector<platform::IpAddress>& servers) {
  servers.clear();
  const auto hive = platform::RegistryHive::LocalMachine(paths);
  RegistryKey base;
  uint32_t error = OpenEffectiveNrptBaseKey(hive, base);
  // Success with an invalid key means there is no base key to read. That is no error: the server
  // list stays empty, and ApplyDnsPolicy then restores the original configuration.
  if (error != kErrorSuccess || !base.IsValid()) return error;
  if (!IsTrustedNrptKey(base)) return platform::kErrorAccessDenied;
  std::vector<std::string> names;
  if ((error = base.EnumerateSubkeys(names)) != kErrorSuccess) return error;
  // Sorting by name makes the server order independent of the enumeration order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const auto rule_servers = CatchAllServers(base, name);
    if (!rule_servers) continue;
    for (const auto& server : *rule_servers) {
      if (std::find(servers.begin(), servers.end(), server.address) == servers.end()) {
        servers.push_back(server.address);
      }
    }
  }
  return kErrorSuccess;
}

std::optional<DnsApplyFailure> ApplyDnsPolicy(const platform::SystemPaths& paths,
                                              std::ostream& log) {
  std::vector<platform::IpAddress> servers;
  uint32_t error = ReadCatchAllNrptServers(paths, servers);
  if (error == kErrorSuccess) {
    const platform::ResolverConfiguration resolver(paths);
    // `error` now holds the outcome of the write, so the log line and the returned code cover
    // reading and writing alike.
    error = servers.empty() ? resolver.Restore() : resolver.UseServers(servers);
  }
  // The group-policy notification has no counterpart here: the one resolver file serves both keys.
  const bool group_policy =
      platform::RegistryHive::LocalMachine(paths).KeyExists(kNrptGroupPolicyKeyPath);
  log << kDnsActionApplyText << ": " << (error == kErrorSuccess ? "successful" : "failed")
      << (group_policy ? " [gpol successful]" : "") << "\n";
  if (error == kErrorSuccess) return std::nullopt;
  return DnsApplyFailure{kDnsNotifyFailureKind, error};
}

}  // namespace kivovpn::network
