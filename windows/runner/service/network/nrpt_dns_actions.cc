#include "windows/runner/service/network/nrpt_dns_actions.h"

#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/dns_policy_apply.h"
#include "windows/runner/service/network/nrpt_rule_removal.h"

namespace kivovpn::network {

ActionResult NrptActionCreate::Execute(std::ostream& log) {
  // The exclude rules come from the interfaces up now; with none readable the catch-all rule is
  // still written, as with a machine that has no other network.
  std::vector<platform::NetworkLink> links;
  uint32_t error = platform::kErrorSuccess;
  if (auto interfaces = platform::NetworkInterfaces::Open(error)) {
    if (interfaces->ListLinks(links) != platform::kErrorSuccess) links.clear();
  }
  if (const NrptStatus failure = CreateNrptRules(paths_, links, request_, log)) {
    return ActionFailure{failure->message};
  }
  return std::nullopt;
}

ActionResult NrptActionDelete::Execute(std::ostream& log) {
  log << ToString() << "\n";
  if (const NrptStatus failure = DeleteOwnedNrptRules(paths_, owner_pid_)) {
    return ActionFailure{failure->message};
  }
  return std::nullopt;
}

ActionResult DnsActionApply::Execute(std::ostream& log) {
  const auto failure = ApplyDnsPolicy(paths_, log);
  if (!failure) return std::nullopt;
  RecordNetworkFailure(static_cast<NetworkCommandKind>(failure->kind), failure->code);
  return ActionFailure{std::string(kDnsApplyFailedText)};
}

}  // namespace kivovpn::network
