/*
 * Turns the machine's links into DNS exclude rules by looking up each link's domain and servers in
 * the adapter store under its index. A link that does not qualify is skipped without failing the
 * rest, so the result may be empty. Nothing is written here; CreateNrptRules stores the rules.
 */
#include "windows/runner/service/network/nrpt_exclude_rules.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/nrpt_rule_writer.h"

namespace kivovpn::network {
namespace {

// "corp" and "corp." name a top-level domain; "corp.example" does not.
bool IsSingleLabel(std::string_view domain) {
  // Only one final dot is dropped, so "corp.example." keeps its inner dot and is not a single
  // label.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return domain.find('.') == std::string_view::npos;
}

}  // namespace

std::vector<NrptExcludeRule> CollectNrptExcludeRules(
    const platform::SystemPaths& paths, std::span<const platform::NetworkLink> links,
    std::span<const std::string> domains_without_exclude) {
  const platform::AdapterDnsServers store(paths);
  std::vector<NrptExcludeRule> rules;
  for (const auto& link : links) {
    if (!link.operationally_up) continue;
    std::string domain;
    if (store.GetDomain(link.index, domain) != platform::kErrorSuccess || domain.empty() ||
        IsSingleLabel(domain) ||
        std::find(domains_without_exclude.begin(), domains_without_exclude.end(), domain) !=
            domains_without_exclude.end()) {
      continue;
    }
    std::vector<platform::IpAddress> servers;
    if (store.Get(link.index, servers) != platform::kErrorSuccess || servers.empty()) continue;
    NrptExcludeRule rule{NrptExcludeNameSpace(domain), {}};
    for (const auto& server : servers) rule.servers.push_back(platform::FormatIpAddress(server));
    // CreateNrptRules numbers rules by their position here, so skipped links leave no gaps: if the
    // second of three links is skipped, the others become X0 and X1.
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace kivovpn::network
