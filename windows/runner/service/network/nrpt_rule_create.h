// Creating a connection's NRPT rules: the catch-all rule with its exclude rules, or the
// split-domain rule; the work of the NRPT create action, and that action's texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/nrpt_failure.h"
#include "windows/runner/service/network/nrpt_rule_writer.h"

namespace kivovpn::network {

inline constexpr std::string_view kNrptActionCreateText = "NRPT::ActionCreate";
inline constexpr std::string_view kNrptActionDeleteText = "NRPT::ActionDelete";

struct NrptCreateRequest {
  uint32_t owner_pid = 0;
  std::vector<std::string> domains;  // empty: the catch-all rule
  std::vector<std::string> dns_servers;
  std::vector<std::string> domains_without_exclude;  // the tunnel's search domains
  NrptDnssec dnssec = NrptDnssec::kNotRequested;
};

// "NRPT::ActionCreate pid=[<pid>] domains=[<a,b>] dns_servers=[<x,y>] dnssec=[<0|1>]"
std::string NrptActionCreateText(const NrptCreateRequest& request);
// "NRPT::ActionDelete pid=[<pid>]"
std::string NrptActionDeleteText(uint32_t owner_pid);

// Without domains: the exclude rules of `links` (the machine's interfaces, as ListLinks gives
// them) first, named "-X0", "-X1", ..., then the catch-all rule; with domains: the split-domain
// rule (domains used as given). The owner must be the current process ("cannot identify NRPT
// session owner"); a domain or server holding a NUL is refused before anything is written
// ("invalid NRPT rule text"). Logs the action's text, " id=[<rule name>]" and a line feed before
// writing the main rule.
NrptStatus CreateNrptRules(const platform::SystemPaths& paths,
                           std::span<const platform::NetworkLink> links,
                           const NrptCreateRequest& request, std::ostream& log);

}  // namespace kivovpn::network
