/*
 * Composes the registry rules for one connection and the log texts of the create and delete
 * actions. CreateNrptRules settles the owner and refuses bad text first, then chooses between
 * catch-all and split-domain by whether domains were given, and writes through WriteNrptRule.
 * Every rule name carries the owner's identity, by which the removal code finds it again.
 */
#include "windows/runner/service/network/nrpt_rule_create.h"

#include "windows/runner/service/network/nrpt_exclude_rules.h"
#include "windows/runner/service/network/nrpt_rule_name.h"

namespace kivovpn::network {
namespace {

// A NUL would end an entry early and smuggle further entries into the stored multi-string.
bool HasNul(std::span<const std::string> items) {
  for (const auto& item : items) {
    if (item.find('\0') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string NrptActionCreateText(const NrptCreateRequest& request) {
  return std::string(kNrptActionCreateText) + " pid=[" + std::to_string(request.owner_pid) +
         "] domains=[" + JoinTexts(request.domains, ',') + "] dns_servers=[" +
         JoinTexts(request.dns_servers, ',') + "] dnssec=[" +
         (request.dnssec == NrptDnssec::kRequired ? "1" : "0") + "]";
}

std::string NrptActionDeleteText(uint32_t owner_pid) {
  return std::string(kNrptActionDeleteText) + " pid=[" + std::to_string(owner_pid) + "]";
}

NrptStatus CreateNrptRules(const platform::SystemPaths& paths,
                           std::span<const platform::NetworkLink> links,
                           const NrptCreateRequest& request, std::ostream& log) {
  const auto owner = CurrentNrptRuleOwner(request.owner_pid);
  if (!owner) return NrptFailure{"cannot identify NRPT session owner"};
  if (HasNul(request.domains) || HasNul(request.dns_servers)) {
    return NrptFailure{"invalid NRPT rule text"};
  }
  std::vector<uint8_t> name_space;
  if (request.domains.empty()) {
    name_space = NrptCatchAllNameSpace();
    const auto excludes = CollectNrptExcludeRules(paths, links, request.domains_without_exclude);
    // Writing the excludes first means the catch-all rule is not added before them. A failure
    // returns at once: excludes already written stay, under names DeleteOwnedNrptRules can match,
    // and the main rule is not written.
    for (uint32_t i = 0; i < excludes.size(); ++i) {
      if (auto failure =
              WriteNrptRule(paths, FormatNrptRuleName(*owner, i), excludes[i].name_space,
                            JoinTexts(excludes[i].servers, ';'), NrptDnssec::kNotRequested)) {
        return failure;
      }
    }
  } else {
    name_space = NrptSplitNameSpace(request.domains);
  }
  const std::string rule_name = FormatNrptRuleName(*owner, std::nullopt);
  log << NrptActionCreateText(request) << " id=[" << rule_name << "]\n";
  return WriteNrptRule(paths, rule_name, name_space, JoinTexts(request.dns_servers, ';'),
                       request.dnssec);
}

}  // namespace kivovpn::network
